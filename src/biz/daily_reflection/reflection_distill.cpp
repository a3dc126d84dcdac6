#include "biz/daily_reflection/reflection_distill.hpp"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "biz/daily_reflection/reflection_text.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::reflection {
namespace {

using nlohmann::json;

struct CategoryRule {
  std::string_view category;
  std::array<std::string_view, 6> keywords;
};

constexpr std::array<CategoryRule, 5> kCategories{{
    {"视频与分镜制作", {"video.generate", "image.generate", "audio.generate", "分镜", "剧本", "漫剧"}},
    {"Vu通道与开放接口", {"vu_im", "vu_okr", "channel.", "lumbank", "机器人", "告警"}},
    {"网页自动化与检索调研", {"browser.", "http.search", "调研", "版权"}},
    {"代码工程与门禁治理", {"file.hash_patch", "file.write", "shell.run", "cargo", "svelte"}},
    {"项目排期与多智能体协同", {"goal.", "agent.send_mail", "spawn_topic"}},
}};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (text == n) return true;
  return false;
}

MemoryStepContribution tool_step(std::string step, const std::string& tool, double contribution, std::string rationale) {
  return MemoryStepContribution{std::move(step), tool, contribution, std::move(rationale)};
}

// The step of a successful call, by class: read-like before write-like.
MemoryStepContribution class_step(const std::string& t) {
  if (equals_any(t, {"video.model_list", "skill.read", "goal.read", "file.hash_read"}) ||
      contains_any(t, {"read", "list", "search", "schema", "inspect"}))
    return tool_step("调用 " + t + " 进行前置状态与规范校验", t, 0.92, "前置探测与参数/状态校验，为执行奠定上下文基础");
  if (equals_any(t, {"file.hash_patch", "file.write", "video.generate", "goal.update", "agent.send_mail", "browser.open"}) ||
      contains_any(t, {"patch", "write", "generate", "update", "send"}))
    return tool_step("调用 " + t + " 完成核心任务交付落盘", t, 0.89, "核心交付动作，直接推动任务产出落盘");
  return tool_step("执行协作步骤 " + t, t, 0.82, "协同辅助步骤，确保流程连贯");
}

const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text of the first key holding a string.
std::optional<std::string> text_of(const json& object, std::string_view a, std::string_view b) {
  for (auto key : {a, b})
    if (const json* v = member(object, key); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

void append_replay_texts(std::string& haystack, const json& replay) {
  if (!replay.is_object()) return;
  if (const json* content = member(replay, "content"); content && content->is_string())
    haystack += "\n" + content->get<std::string>();
  if (const json* calls = member(replay, "toolCalls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      for (auto key : {"name", "arguments"})
        if (const json* v = member(call, key); v && v->is_string()) haystack += "\n" + v->get<std::string>();
    }
  }
}

std::string_view strip_leading(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto p : prefixes) {
      if (s.starts_with(p)) {
        s.remove_prefix(p.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

std::string task_category_of(std::string_view haystack) {
  const std::string lower = to_lower(haystack);
  for (const auto& rule : kCategories)
    for (auto k : rule.keywords)
      if (!k.empty() && lower.find(k) != std::string::npos) return std::string(rule.category);
  return std::string(kGeneralTaskCategory);
}

std::vector<ToolCallRecord> tool_call_records(const std::vector<session::StoredSessionMessage>& messages) {
  std::vector<ToolCallRecord> records;
  for (const auto& m : messages) {
    if (m.metadata_json) {
      const json meta = vq::json::parse_value_or_discarded(*m.metadata_json);
      const json* diagnostics = meta.is_object() ? member(meta, "toolDiagnostics") : nullptr;
      if (diagnostics && diagnostics->is_array()) {
        for (const auto& entry : *diagnostics) {
          if (!entry.is_object()) continue;
          const auto name = text_of(entry, "toolName", "name");
          const std::string tool(name ? trim(*name) : std::string_view());
          if (tool.empty()) continue;
          bool failed = false;
          if (const json* e = member(entry, "isError"); e && e->is_boolean()) {
            failed = e->get<bool>();
          } else if (const json* s = member(entry, "success"); s && s->is_boolean()) {
            failed = !s->get<bool>();
          }
          records.push_back({tool, !failed});
        }
      }
    }
    for (const auto& replay : m.model_replay_messages) {
      const json* calls = replay.is_object() ? member(replay, "toolCalls") : nullptr;
      if (!calls || !calls->is_array()) continue;
      for (const auto& call : *calls) {
        const json* name = call.is_object() ? member(call, "name") : nullptr;
        if (!name || !name->is_string()) continue;
        const std::string tool(trim(name->get_ref<const std::string&>()));
        if (!tool.empty()) records.push_back({tool, true});
      }
    }
  }
  return records;
}

std::vector<MemoryStepContribution> steps_from_tool_calls(const std::vector<ToolCallRecord>& records) {
  std::vector<MemoryStepContribution> steps;
  std::set<std::string> failed;
  for (const auto& r : records) {
    if (!r.ok) {
      failed.insert(r.tool);
    } else if (failed.erase(r.tool) > 0) {
      steps.push_back(tool_step("修正 " + r.tool + " 执行参数并成功闭环", r.tool, 0.95, "修正前置失败参数后成功闭环"));
    }
  }
  for (const auto& r : records)
    if (r.ok) steps.push_back(class_step(r.tool));
  sort_steps_by_contribution(steps);
  std::set<std::string> seen;
  std::vector<MemoryStepContribution> unique;
  for (auto& s : steps)
    if (seen.insert(s.step).second) unique.push_back(std::move(s));
  return unique;
}

std::vector<MemoryStepContribution> steps_from_answer_lines(std::string_view answer) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> kLineSteps{{
      {"反思提炼的核心行动要点", 0.9},
      {"反思提炼的次要协同步骤", 0.84},
      {"反思提炼的支撑细节", 0.78},
      {"反思提炼的补充事项", 0.72},
  }};
  std::vector<MemoryStepContribution> steps;
  while (!answer.empty() && steps.size() < kLineSteps.size()) {
    const auto end = answer.find('\n');
    std::string_view line = trim(answer.substr(0, end));
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    if (line.empty() || line.starts_with("#") || line.starts_with(kTrajectoryOpen) || line.starts_with(kTrajectoryClose))
      continue;
    line = strip_leading(line, {"*", "-", "•"});
    line = strip_leading(line, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "、"});
    line = trim(line);
    if (line.empty()) continue;
    const auto& [rationale, contribution] = kLineSteps[steps.size()];
    steps.push_back(MemoryStepContribution{std::string(line), std::nullopt, contribution, std::string(rationale)});
  }
  return steps;
}

double steps_score(const std::vector<MemoryStepContribution>& steps) {
  if (steps.empty()) return 0.5;
  const std::size_t n = std::min<std::size_t>(3, steps.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += steps[i].contribution;
  return std::round(sum / static_cast<double>(n) * 100.0) / 100.0;
}

Distilled distill_reflection(std::string_view answer, const std::optional<json>& trajectory,
                             const std::vector<session::StoredSessionMessage>& source_messages) {
  if (trajectory && trajectory->is_object()) {
    Distilled d;
    d.category = std::string(trim(text_of(*trajectory, "taskCategory", "task_category").value_or("")));
    for (auto key : {"contributionScore", "contribution_score"}) {
      if (const json* v = member(*trajectory, key); v && v->is_number()) {
        d.score = v->get<double>();
        break;
      }
    }
    const json* steps = member(*trajectory, "keySteps");
    if (!steps || !steps->is_array()) steps = member(*trajectory, "key_steps");
    if (steps && steps->is_array()) {
      for (const auto& element : *steps) {
        try {
          d.steps.push_back(read_memory_step(element));
        } catch (const std::exception&) {
          // an element that is not a step is skipped
        }
      }
    }
    if (!d.category.empty() && !d.steps.empty()) {
      sort_steps_by_contribution(d.steps);
      return d;
    }
  }
  std::string haystack(answer);
  for (const auto& m : source_messages) {
    haystack += "\n" + m.content;
    if (m.metadata_json) haystack += "\n" + *m.metadata_json;
    for (const auto& replay : m.model_replay_messages) append_replay_texts(haystack, replay);
  }
  Distilled d;
  d.category = task_category_of(haystack);
  const auto records = tool_call_records(source_messages);
  d.steps = records.empty() ? steps_from_answer_lines(answer) : steps_from_tool_calls(records);
  d.score = steps_score(d.steps);
  return d;
}

std::string procedural_memory_content(const Distilled& d) {
  std::string out = "【" + d.category + " · 高贡献关键步骤策略】\n";
  for (std::size_t i = 0; i < d.steps.size(); ++i) {
    const auto& s = d.steps[i];
    if (i) out += '\n';
    out += std::to_string(i + 1) + ". " + s.step;
    if (s.tool_or_skill) out += " [" + *s.tool_or_skill + "]";
    out += fmt::format(" (贡献度: {:.2f}) - ", s.contribution) + s.rationale;
  }
  return out;
}

}  // namespace vq::reflection
