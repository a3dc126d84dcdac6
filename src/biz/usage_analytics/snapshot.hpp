#pragma once
// The analytics snapshot: what the dashboard works on when the analytics database cannot
// answer. Every model call of the data directory (from the database's recent activity, or read
// directly from the session databases and media task folders), their tool calls and skill
// usages, the distinct dimensions, the catalogue, the cache-usage coverage and the feedback,
// cut to one query.
//
//   auto source = load_snapshot_source(data_dir, catalog);  // reads disk
//   AnalyticsSnapshot s = cut_snapshot(source, query);         // memory only
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/provider/model_catalog_service.hpp"
#include "biz/usage_analytics/catalog.hpp"
#include "biz/usage_analytics/feedback.hpp"
#include "biz/usage_analytics/skills.hpp"
#include "infra/analytics_store/analytics_store.hpp"

namespace vq::analytics {

// The unfiltered lists a snapshot is cut from.
struct SnapshotSource {
  std::vector<AnalyticsCallRecord> calls;
  std::vector<AnalyticsToolCallRecord> task_tools;
  std::vector<SkillUsage> skills;
  std::vector<std::string> providers, models;  // distinct, sorted
  nlohmann::json agents = nlohmann::json::array();  // {"id", "name"} in id order
  std::shared_ptr<const UsageAnalyticsCatalog> catalog;
  std::shared_ptr<const CacheUsageCounts> coverage = std::make_shared<const CacheUsageCounts>();
  std::set<std::string> async_ids;  // ids of the task tool records
  std::shared_ptr<const FeedbackEntries> proposals;
};

struct AnalyticsSnapshot {
  std::shared_ptr<const SnapshotSource> source;
  std::vector<AnalyticsCallRecord> calls;  // matching the query
  std::vector<AnalyticsToolCallRecord> tool_calls;
  std::vector<SkillUsage> skills;
  FeedbackEntries feedback;
};

// The cache-usage map a snapshot build obtained from the store, tagged with the hash of the data
// signature at which it was read. Later builds reuse it while the hash still matches, and the
// recording side keeps its entries current, so a recorded request does not cost a rescan of
// the session databases.
struct HeldCoverage {
  std::shared_ptr<const CacheUsageCounts> map;
  std::uint64_t signature_hash = 0;
};

// Whether a call lies in the query's window and satisfies its six filters.
bool call_matches_query(const AnalyticsCallRecord& call, const provider::UsageQuery& query);

// Blocking. Never fails: unreadable inputs count as absent. `held` serves as the cache-usage
// coverage when its hash equals `signature_hash`; otherwise the store is asked, and what it
// answered is left in `obtained` to be held.
std::shared_ptr<const SnapshotSource> load_snapshot_source(const std::filesystem::path& data_dir,
                                                           std::shared_ptr<const UsageAnalyticsCatalog> catalog,
                                                           const std::optional<HeldCoverage>& held = std::nullopt,
                                                           std::uint64_t signature_hash = 0,
                                                           std::optional<HeldCoverage>* obtained = nullptr);
// The tool calls of a window: the settled tool calls of its model calls in order, each one that
// started a background task replaced by that task's record (so it counts once, with the task's
// outcome), then the task records that no call claimed. A call claims a task by the task or
// exec id in its evidence; a media generation call without one claims the unclaimed task of
// the same tool and session nearest in time.
std::vector<AnalyticsToolCallRecord> collect_window_tool_calls(const std::vector<AnalyticsCallRecord>& calls,
                                                               const std::vector<AnalyticsToolCallRecord>& task_tools);
AnalyticsSnapshot cut_snapshot(std::shared_ptr<const SnapshotSource> source, const provider::UsageQuery& query);

}  // namespace vq::analytics
