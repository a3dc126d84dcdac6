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
  CacheUsageCounts coverage;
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

// Whether a call lies in the query's window and satisfies its six filters.
bool call_matches_query(const AnalyticsCallRecord& call, const provider::UsageQuery& query);

// Blocking. Never fails: unreadable inputs count as absent.
std::shared_ptr<const SnapshotSource> load_snapshot_source(const std::filesystem::path& data_dir,
                                                           std::shared_ptr<const UsageAnalyticsCatalog> catalog);
// The tool calls of a window: the settled tool calls of its model calls in order, each one that
// started a background task replaced by that task's record (so it counts once, with the task's
// outcome), then the task records that no call claimed. A call claims a task by the task or
// exec id in its evidence; a media generation call without one claims the unclaimed task of
// the same tool and session nearest in time.
std::vector<AnalyticsToolCallRecord> collect_window_tool_calls(const std::vector<AnalyticsCallRecord>& calls,
                                                               const std::vector<AnalyticsToolCallRecord>& task_tools);
AnalyticsSnapshot cut_snapshot(std::shared_ptr<const SnapshotSource> source, const provider::UsageQuery& query);

}  // namespace vq::analytics
