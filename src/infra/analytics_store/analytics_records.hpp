#pragma once
// The records of usage analytics: one model call with its dimensions, counters, prompt-cache
// report and tool calls, and one tool call. Tool-call records travel as JSON (snake_case
// keys, token fields left out when unknown) in the analytics database and in task files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::analytics {

struct AnalyticsToolCallRecord {
  std::string id;
  std::int64_t timestamp_unix_ms = 0;
  std::string tool_name;
  std::string agent_id;
  std::string agent_name;
  std::string session_id;
  bool success = false;
  std::int64_t duration_ms = 0;
  std::string error;
  std::string evidence;
  std::optional<std::uint64_t> schema_tokens;
  std::optional<std::uint64_t> argument_tokens;
  std::optional<std::uint64_t> result_tokens;
  std::optional<std::uint64_t> context_tokens;
  // The call reached a final state and counts in tool totals.
  bool counted = false;
  // The final state came from a terminal tool diagnostic, which later evidence does not overrule.
  bool diagnostic_terminal = false;
  bool operator==(const AnalyticsToolCallRecord&) const = default;
};

// The provider's prompt-cache report of one call.
struct AnalyticsCacheUsage {
  std::uint64_t reported_requests = 0;
  std::optional<std::uint64_t> input_tokens;
  std::uint64_t read_tokens = 0;
  std::optional<std::uint64_t> creation_tokens;
  bool operator==(const AnalyticsCacheUsage&) const = default;
};

struct AnalyticsCallRecord {
  std::string id;
  std::int64_t timestamp_unix_ms = 0;
  std::string provider_name;
  std::string model_id;
  std::string category;
  std::string agent_id;
  std::string agent_name;
  std::string session_id;
  std::string outcome;
  std::string purpose = "chat";
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t thinking_tokens = 0;
  std::int64_t duration_ms = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t system_tokens = 0;
  std::uint64_t history_tokens = 0;
  std::uint64_t tool_tokens = 0;
  std::uint64_t reference_tokens = 0;
  std::uint64_t current_user_tokens = 0;
  std::optional<AnalyticsCacheUsage> cache;
  std::vector<AnalyticsToolCallRecord> tools;
  bool operator==(const AnalyticsCallRecord&) const = default;
};

// Probes, UI previews and mocks never count: either text starts with "probe-", "media-ui-"
// or "mock-".
bool is_synthetic_analytics_call(std::string_view a, std::string_view b) noexcept;

// Compact JSON text of the list ("[]" when empty).
std::string serialize_tool_call_records(const std::vector<AnalyticsToolCallRecord>& records);
// The list read from a JSON array of records; throws vq::Error with the reader's text.
std::vector<AnalyticsToolCallRecord> parse_tool_call_records(std::string_view text);
// One record as a JSON object text, and back.
std::string serialize_tool_call_record(const AnalyticsToolCallRecord& record);
AnalyticsToolCallRecord parse_tool_call_record(std::string_view text);
// The list with long evidence compacted to its task id and skill references; never fails.
std::string compact_tool_call_records_json(const std::vector<AnalyticsToolCallRecord>& records);
// The evidence of one record after compaction.
std::string compact_tool_evidence(std::string_view tool_name, std::string_view evidence);

}  // namespace vq::analytics
