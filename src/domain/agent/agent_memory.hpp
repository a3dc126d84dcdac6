#pragma once
// An agent's memory (`AgentMemory`) and the key steps that made it useful
// (`MemoryStepContribution`), with their JSON forms, and the text rules that fill
// in task categories and key steps.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

struct MemoryStepContribution {
  std::string step;
  std::optional<std::string> tool_or_skill;
  double contribution = 0.5;
  std::string rationale;

  bool operator==(const MemoryStepContribution&) const = default;
};

struct AgentMemory {
  std::string id;
  std::string tier;
  std::string content;
  std::optional<std::int64_t> first_written_at_ms;
  std::optional<std::int64_t> last_recalled_at_ms;
  std::uint64_t recall_count = 0;
  std::string task_category;
  double contribution_score = 0.5;
  std::vector<MemoryStepContribution> key_steps;

  bool operator==(const AgentMemory&) const = default;
};

// The tiers, in the order in which every walk over all tiers visits them.
inline constexpr std::array<std::string_view, 3> kMemoryTiers = {"episodic", "semantic", "procedural"};
bool is_memory_tier(std::string_view tier) noexcept;

nlohmann::json memory_step_to_value(const MemoryStepContribution& step);
nlohmann::json agent_memory_to_value(const AgentMemory& memory);
// The record's own key order, compact.
std::string agent_memory_json_text(const AgentMemory& memory);

// Reading; failures throw vq::Error with the JSON reader's message.
MemoryStepContribution read_memory_step(const nlohmann::json& value);
AgentMemory read_agent_memory_value(const nlohmann::json& value);

// Lenient: text that is not a JSON array of steps gives an empty list. Two or more
// steps come back sorted by contribution, highest first (stable).
std::vector<MemoryStepContribution> parse_key_steps_json(std::string_view text);
std::string serialize_key_steps_json(const std::vector<MemoryStepContribution>& steps);
// Stable sort by contribution, highest first.
void sort_steps_by_contribution(std::vector<MemoryStepContribution>& steps);

// The built-in task category of a text (its keywords are tested on the lower-cased text).
std::string categorize_task(std::string_view text);
inline constexpr std::string_view kGeneralTaskCategory = "通用任务执行";
// At most five step texts read out of the lines of a text.
std::vector<std::string> extract_key_steps(std::string_view text);

}  // namespace vq
