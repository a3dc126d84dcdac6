#include "domain/agent/agent_memory.hpp"

#include "common/error.hpp"
#include "domain/agent/detail/record_reader.hpp"
#include "domain/agent/detail/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vq {

using namespace agent_detail;
using nlohmann::json;

bool is_memory_tier(std::string_view tier) noexcept {
  return std::find(kMemoryTiers.begin(), kMemoryTiers.end(), tier) != kMemoryTiers.end();
}

namespace {

template <class J>
J number_or_null(double v) {
  return std::isfinite(v) ? J(v) : J(nullptr);
}

template <class J>
J step_to(const MemoryStepContribution& s) {
  J o = J::object();
  o["step"] = s.step;
  if (s.tool_or_skill) o["toolOrSkill"] = *s.tool_or_skill;
  o["contribution"] = number_or_null<J>(s.contribution);
  if (!s.rationale.empty()) o["rationale"] = s.rationale;
  return o;
}

template <class J>
J memory_to(const AgentMemory& m) {
  J o = J::object();
  o["id"] = m.id;
  o["tier"] = m.tier;
  o["content"] = m.content;
  o["firstWrittenAtMs"] = m.first_written_at_ms ? J(*m.first_written_at_ms) : J(nullptr);
  o["lastRecalledAtMs"] = m.last_recalled_at_ms ? J(*m.last_recalled_at_ms) : J(nullptr);
  o["recallCount"] = m.recall_count;
  if (!m.task_category.empty()) o["taskCategory"] = m.task_category;
  o["contributionScore"] = number_or_null<J>(m.contribution_score);
  if (!m.key_steps.empty()) {
    J steps = J::array();
    for (const auto& s : m.key_steps) steps.push_back(step_to<J>(s));
    o["keySteps"] = std::move(steps);
  }
  return o;
}

void require_object(const json& v, std::string_view what) {
  if (!v.is_object()) invalid_type(v, what);
}

}  // namespace

json memory_step_to_value(const MemoryStepContribution& step) { return step_to<json>(step); }
json agent_memory_to_value(const AgentMemory& memory) { return memory_to<json>(memory); }

std::string agent_memory_json_text(const AgentMemory& memory) {
  return memory_to<nlohmann::ordered_json>(memory).dump(-1, ' ', false, json::error_handler_t::replace);
}

MemoryStepContribution read_memory_step(const json& v) {
  require_object(v, "struct MemoryStepContribution");
  MemoryStepContribution s;
  const json* step = member(v, "step");
  if (const json* m = member(v, "toolOrSkill")) s.tool_or_skill = read_opt_string(*m);
  if (const json* m = member(v, "contribution")) s.contribution = read_f64(*m);
  if (const json* m = member(v, "rationale")) s.rationale = read_string(*m);
  if (!step) missing_field("step");
  s.step = read_string(*step);
  return s;
}

AgentMemory read_agent_memory_value(const json& v) {
  require_object(v, "struct AgentMemory");
  AgentMemory m;
  const json* id = member(v, "id");
  const json* tier = member(v, "tier");
  const json* content = member(v, "content");
  if (id) m.id = read_string(*id);
  if (tier) m.tier = read_string(*tier);
  if (content) m.content = read_string(*content);
  if (const json* f = member(v, "firstWrittenAtMs")) m.first_written_at_ms = read_opt_i64(*f);
  if (const json* f = member(v, "lastRecalledAtMs")) m.last_recalled_at_ms = read_opt_i64(*f);
  if (const json* f = member(v, "recallCount")) m.recall_count = read_u64(*f);
  if (const json* f = member(v, "taskCategory")) m.task_category = read_string(*f);
  if (const json* f = member(v, "contributionScore")) m.contribution_score = read_f64(*f);
  if (const json* f = member(v, "keySteps")) {
    if (!f->is_array()) invalid_type(*f, "a sequence");
    for (const auto& e : *f) m.key_steps.push_back(read_memory_step(e));
  }
  if (!id) missing_field("id");
  if (!tier) missing_field("tier");
  if (!content) missing_field("content");
  return m;
}

void sort_steps_by_contribution(std::vector<MemoryStepContribution>& steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto& a, const auto& b) { return a.contribution > b.contribution; });
}

std::vector<MemoryStepContribution> parse_key_steps_json(std::string_view text) {
  std::vector<MemoryStepContribution> steps;
  try {
    json v = parse_json_text(text);
    if (!v.is_array()) return {};
    for (const auto& e : v) steps.push_back(read_memory_step(e));
  } catch (const std::exception&) {
    return {};
  }
  if (steps.size() >= 2) sort_steps_by_contribution(steps);
  return steps;
}

std::string serialize_key_steps_json(const std::vector<MemoryStepContribution>& steps) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : steps) a.push_back(step_to<nlohmann::ordered_json>(s));
  return a.dump(-1, ' ', false, json::error_handler_t::replace);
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
    std::size_t q = p;
    if (!pred(next_scalar(s, q))) break;
    p = q;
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
    if (scalar_count(line) > 3) steps.emplace_back(line);
  }
  if (steps.empty()) steps.emplace_back(first_scalars(trim(text), 80));
  return steps;
}

}  // namespace vq
