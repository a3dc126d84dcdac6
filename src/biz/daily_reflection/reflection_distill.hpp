#pragma once
// Memory distillation of a reflection: the task category, the high-contribution key steps
// and their score, taken from the trajectory block the model appended, else derived from
// the tool calls recorded in the source sessions, else from the lines of the answer; and the
// text of the procedural memory that keeps those steps as a strategy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/agent/agent_memory.hpp"
#include "domain/session/session_records.hpp"

namespace vq::reflection {

struct ToolCallRecord {
  std::string tool;
  bool ok = true;
  bool operator==(const ToolCallRecord&) const = default;
};

struct Distilled {
  std::string category;
  std::vector<MemoryStepContribution> steps;
  double score = 0.5;
};

// The category of the keyword table for a haystack (lower-cased here).
std::string task_category_of(std::string_view haystack);
// From each message's "toolDiagnostics" metadata, then its replayed tool calls, in order.
std::vector<ToolCallRecord> tool_call_records(const std::vector<session::StoredSessionMessage>& messages);
// Repair and class steps, sorted by contribution and without repeated step texts.
std::vector<MemoryStepContribution> steps_from_tool_calls(const std::vector<ToolCallRecord>& records);
// At most four steps from the usable lines of the answer.
std::vector<MemoryStepContribution> steps_from_answer_lines(std::string_view answer);
// Mean of the first three contributions, rounded to two decimals; 0.5 without steps.
double steps_score(const std::vector<MemoryStepContribution>& steps);

// The trajectory's category, steps and score when it has a category and a step; otherwise
// everything derived from the answer and the source messages.
Distilled distill_reflection(std::string_view answer, const std::optional<nlohmann::json>& trajectory,
                             const std::vector<session::StoredSessionMessage>& source_messages);

// "【<category> · 高贡献关键步骤策略】" and one numbered line per step.
std::string procedural_memory_content(const Distilled& distilled);

}  // namespace vq::reflection
