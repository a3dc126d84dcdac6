#include "domain/agent/agent_memory.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/agent_json.hpp"

#include <algorithm>
#include <cmath>

namespace vq {


bool is_memory_tier(std::string_view tier) noexcept {
  return std::find(kMemoryTiers.begin(), kMemoryTiers.end(), tier) != kMemoryTiers.end();
}

namespace {

template <class F>
auto reading(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
}

}  // namespace

nlohmann::json memory_step_to_value(const MemoryStepContribution& step) { return json::to_value(step); }
nlohmann::json agent_memory_to_value(const AgentMemory& memory) { return json::to_value(memory); }
std::string agent_memory_json_text(const AgentMemory& memory) { return json::to_text(memory); }

MemoryStepContribution read_memory_step(const nlohmann::json& v) {
  return reading([&] { return json::from_value<MemoryStepContribution>(v); });
}

AgentMemory read_agent_memory_value(const nlohmann::json& v) {
  return reading([&] { return json::from_value<AgentMemory>(v); });
}

void sort_steps_by_contribution(std::vector<MemoryStepContribution>& steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto& a, const auto& b) { return a.contribution > b.contribution; });
}

std::vector<MemoryStepContribution> parse_key_steps_json(std::string_view text) {
  std::vector<MemoryStepContribution> steps;
  try {
    steps = json::from_text<std::vector<MemoryStepContribution>>(text);
  } catch (const json::Error&) {
    return {};
  }
  if (steps.size() >= 2) sort_steps_by_contribution(steps);
  return steps;
}

std::string serialize_key_steps_json(const std::vector<MemoryStepContribution>& steps) {
  return json::to_text(steps);
}

namespace {

struct CategoryRule {
  std::string_view category;
  std::array<std::string_view, 7> keywords;
};

constexpr CategoryRule kCategories[] = {
    {"视频与分镜制作", {"视频", "分镜", "镜头", "漫剧", "剧本", "snipbox", "seedance"}},
    {"Vu通道与开放接口", {"vu", "lumbank", "机器人", "告警", "通道", "okr", ""}},
    {"网页自动化与检索调研", {"browser", "网页", "调研", "检索", "版权", "", ""}},
    {"代码工程与门禁治理", {"代码", "重构", "测试", "rust", "svelte", "门禁", ""}},
    {"任务排期与协同", {"计划", "排期", "主理人", "协同", "派单", "", ""}},
};

std::string_view strip_leading(std::string_view s, auto pred) {
  std::size_t p = 0;
  while (p < s.size()) {
    auto step = decode_utf8_at(s, p);
    if (!pred(step.scalar)) break;
    p += step.length;
  }
  return s.substr(p);
}

}  // namespace

std::string categorize_task(std::string_view text) {
  std::string lower = to_lower(text);
  for (const auto& rule : kCategories)
    for (auto kw : rule.keywords)
      if (!kw.empty() && lower.find(kw) != std::string::npos) return std::string(rule.category);
  return std::string(kGeneralTaskCategory);
}

std::vector<std::string> extract_key_steps(std::string_view text) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start < text.size() && steps.size() < 5) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    start = end == text.npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    line = strip_leading(line, [](char32_t c) { return c == U'-' || c == U'*' || c == U'•'; });
    line = trim(line);
    line = strip_leading(line, [](char32_t c) { return (c >= U'0' && c <= U'9') || c == U')' || c == U'.'; });
    line = trim(line);
    if (char_count(line) > 3) steps.emplace_back(line);
  }
  if (steps.empty()) steps.emplace_back(truncate_chars(trim(text), 80));
  return steps;
}

}  // namespace vq
