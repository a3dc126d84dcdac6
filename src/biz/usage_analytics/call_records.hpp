#pragma once
// Turning stored assistant messages into analytics records: one call record per finished
// model request, with one tool-call record per settled tool call. The live recording and the
// rebuild from stored sessions share these builders, so both give a call the same id (the
// assistant message's) and the same figures.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/usage_analytics/catalog.hpp"
#include "infra/analytics_store/analytics_records.hpp"
#include "infra/analytics_store/session_scan.hpp"

namespace vq::session {
struct FinishedModelRequest;
}

namespace vq::analytics {

// A message as the tool-call builder reads it: metadata parsed (null when absent or invalid).
struct MessageRecord {
  std::string id, session_id;
  std::optional<std::string> turn_id;
  std::string role, content;
  std::int64_t created_at_unix_ms = 0;
  nlohmann::json metadata;
};

nlohmann::json parse_metadata_json(const std::optional<std::string>& text);
std::optional<std::int64_t> first_integer_field(const nlohmann::json& object,
                                                std::initializer_list<std::string_view> keys);
std::pair<std::string, std::string> resolve_analytics_agent(const std::string& session_id,
                                                            const nlohmann::json& message_meta,
                                                            const nlohmann::json& turn_meta,
                                                            const UsageAnalyticsCatalog& catalog);
std::pair<std::string, std::string> resolve_analytics_model(const nlohmann::json& message_meta,
                                                            const nlohmann::json& turn_meta,
                                                            const std::string& agent_id,
                                                            const UsageAnalyticsCatalog& catalog);
std::string request_outcome(const std::optional<std::string>& turn_status, const nlohmann::json& meta);
std::optional<AnalyticsCacheUsage> read_cache_usage(const nlohmann::json& meta);
std::vector<AnalyticsToolCallRecord> build_tool_call_records(const std::vector<MessageRecord>& messages,
                                                             std::int64_t timestamp, const std::string& agent_id,
                                                             const std::string& agent_name,
                                                             const std::string& session_id);

// The call record of one finished model request (replay messages folded into the metadata).
// Takes the request: its reply and metadata move into the record's work instead of being
// copied (a reply may be megabytes long), and its metadata is read once. `cache_count`, when
// given, gets the request count of its cache report ("cacheUsage" "requestCount") when that is
// greater than 0.
AnalyticsCallRecord build_model_request_record(session::FinishedModelRequest request,
                                               const UsageAnalyticsCatalog& catalog,
                                               std::optional<std::uint64_t>* cache_count = nullptr);

// One call per completed, failed or stopped turn that has an assistant answer.
std::vector<AnalyticsCallRecord> collect_session_call_records(const std::vector<SessionDbSnapshot>& snapshots,
                                                              const UsageAnalyticsCatalog& catalog);

}  // namespace vq::analytics
