#pragma once
// The analytics database `cache/analytics.db`: one row per recorded model call, per-minute
// totals of requests, tokens and tool calls, and the tool records of background tasks.
// Everything in it can be rebuilt from the session databases and task files. Rows are never
// dropped by age: a call's row lives until a bootstrap resets the file, so totals rebuilt from
// the raw rows lose nothing.
//
// All operations block (run them on the blocking pool) and take the data directory first.
// Writes report failures as vq::Error ("failed to ...: <sqlite text>"); reads never fail:
// an absent or unreadable database answers none.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/analytics_store/analytics_records.hpp"

namespace vq::team_db {
struct TeamSessionActivity;
struct TeamAutomationCounts;
}  // namespace vq::team_db

namespace vq::analytics {

std::filesystem::path analytics_db_path(const std::filesystem::path& data_dir);

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::string_view kDashboardBootstrapKey = "bootstrapped_v4";

// Filter of the range reads. Texts are trimmed; empty ones do not filter. Bounds are
// inclusive Unix ms; 0 or less means unbounded.
struct AnalyticsQueryFilter {
  std::optional<std::string> provider_name;
  std::optional<std::string> model_id;
  std::optional<std::string> category;
  std::optional<std::string> agent_id;
  std::optional<std::string> outcome;
  std::optional<std::string> purpose;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// Which part of [from, to] comes from the minute totals and which from raw rows.
struct TimeSplit {
  bool whole_from_raw = false;                   // range within less than one whole minute
  std::optional<std::int64_t> first_bucket;      // first whole minute (inclusive)
  std::optional<std::int64_t> last_bucket;       // last whole minute (inclusive)
  std::optional<std::pair<std::int64_t, std::int64_t>> head;  // raw edge before the first minute
  std::optional<std::pair<std::int64_t, std::int64_t>> tail;  // raw edge after the last minute
};
TimeSplit split_time_range(std::int64_t from_ms, std::int64_t to_ms);

// Prompt-cache figures of a group of calls (per dimension key or per hour).
struct CacheStatistics {
  std::uint64_t reported_requests = 0;
  std::uint64_t input_tokens = 0;
  bool input_missing = false;  // one contributing call lacked the figure: the sum is unknown
  std::uint64_t read_tokens = 0;
  std::uint64_t creation_tokens = 0;
  bool creation_missing = false;
  std::uint64_t corrected_reported_requests = 0;
  bool any() const { return reported_requests != 0 || corrected_reported_requests != 0; }
};

struct UsageRollupRow {
  std::string provider_name, model_id, category, agent_id, agent_name, outcome, purpose;
  std::uint64_t request_count = 0, input_tokens = 0, output_tokens = 0, thinking_tokens = 0;
  std::int64_t duration_ms_sum = 0;
  std::uint64_t tool_call_count = 0, system_tokens = 0, history_tokens = 0, tool_tokens = 0, reference_tokens = 0,
                current_user_tokens = 0;
  std::optional<CacheStatistics> cache;  // none when the group carries no cache figures
  std::uint64_t requests_with_tokens = 0;
};

struct HourlyUsagePoint {
  std::int64_t hour_ms = 0;
  std::uint64_t request_count = 0, success_count = 0, error_count = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0, thinking_tokens = 0;
  std::int64_t duration_ms_sum = 0;
  std::optional<CacheStatistics> cache;
};

struct ToolTotalRow {
  std::string tool_name, agent_id, agent_name;
  std::uint64_t successes = 0, failures = 0;
  std::int64_t duration_ms_sum = 0;
  std::string last_error, last_evidence;
  std::int64_t last_timestamp_ms = 0;
};

struct RecentActivity {
  std::vector<AnalyticsCallRecord> calls;             // newest first
  std::vector<AnalyticsToolCallRecord> task_tools;    // newest first
};

struct UsageDimensions {
  std::vector<std::string> providers;
  struct Model { std::string provider_name, model_id, category; auto operator<=>(const Model&) const = default; };
  std::vector<Model> models;
  std::vector<std::pair<std::string, std::string>> agents;  // (agent id, agent name)
};

// Map from assistant message id to the runtime request count stored in its metadata.
using CacheUsageCounts = std::map<std::string, std::uint64_t>;

class AnalyticsStore {
 public:
  virtual ~AnalyticsStore() = default;

  void upgrade_analytics_schema(const std::filesystem::path& data_dir);
  bool has_analytics_marker(const std::filesystem::path& data_dir, const std::string& key);
  void bootstrap_analytics(const std::filesystem::path& data_dir, const std::string& marker_key,
                           const std::vector<AnalyticsCallRecord>& first,
                           const std::vector<AnalyticsCallRecord>& further,
                           const std::vector<AnalyticsToolCallRecord>& task_tools);
  void record_analytics_call(const std::filesystem::path& data_dir, const AnalyticsCallRecord& record);
  // Many calls in one transaction, each in its own savepoint: a call that fails leaves
  // nothing of itself and the others are kept. Returns how many failed (the first error is
  // given back through `first_error`).
  std::size_t record_analytics_calls(const std::filesystem::path& data_dir,
                                     const std::vector<AnalyticsCallRecord>& records,
                                     std::string* first_error = nullptr);
  void upsert_task_tool_records(const std::filesystem::path& data_dir,
                                const std::vector<AnalyticsToolCallRecord>& records);
  // Copies the write-ahead log into the database file without waiting for readers; writes
  // leave this to their caller until the log is large.
  void checkpoint_analytics(const std::filesystem::path& data_dir);

  std::optional<RecentActivity> load_all_recent_activity(const std::filesystem::path& data_dir);
  std::optional<RecentActivity> load_recent_activity(const std::filesystem::path& data_dir,
                                                     const AnalyticsQueryFilter& filter, std::size_t call_limit,
                                                     std::size_t task_limit);
  std::optional<RecentActivity> cached_recent_activity(const std::filesystem::path& data_dir,
                                                       const AnalyticsQueryFilter& filter, std::size_t call_limit,
                                                       std::size_t task_limit);
  std::optional<std::vector<AnalyticsCallRecord>> list_recent_calls_only(const std::filesystem::path& data_dir,
                                                                          const AnalyticsQueryFilter& filter,
                                                                          std::size_t limit);
  std::optional<std::vector<UsageRollupRow>> usage_totals(const std::filesystem::path& data_dir,
                                                          const AnalyticsQueryFilter& filter);
  std::optional<std::vector<HourlyUsagePoint>> hourly_usage_series(const std::filesystem::path& data_dir,
                                                                   const AnalyticsQueryFilter& filter);
  std::optional<std::vector<ToolTotalRow>> tool_totals(const std::filesystem::path& data_dir, std::int64_t from_ms,
                                                       std::int64_t to_ms, const std::optional<std::string>& agent_id);
  std::optional<UsageDimensions> usage_dimensions(const std::filesystem::path& data_dir);

  // A team's sessions (session, agent, role) and its automation counts, from its team.db;
  // served by the team database code. Errors throw vq::Error.
  std::vector<team_db::TeamSessionActivity> team_session_activity(const std::filesystem::path& data_dir,
                                                                  const std::string& team_id, bool with_activity);
  team_db::TeamAutomationCounts team_automation_counts(const std::filesystem::path& data_dir,
                                                       const std::string& team_id);

  // Scans of the per-agent session databases (agents/*/session.db).
  CacheUsageCounts scan_cache_usage_counts(const std::filesystem::path& data_dir);
  std::optional<std::string> latest_assistant_metadata(const std::filesystem::path& data_dir,
                                                       const std::string& session_id);
};

// The one process-wide store; empty until start-up installs it. Installing returns the store it
// replaced.
std::shared_ptr<AnalyticsStore> analytics_store_handle();
std::shared_ptr<AnalyticsStore> install_analytics_store(std::shared_ptr<AnalyticsStore> store);

// Drops the process-wide facts kept about a database path (tests that delete files use it).
void forget_analytics_path(const std::filesystem::path& data_dir);

}  // namespace vq::analytics
