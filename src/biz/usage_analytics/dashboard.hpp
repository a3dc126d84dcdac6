#pragma once
// The usage dashboard of one data directory: the overview, the breakdown and the hourly time
// series, computed from the analytics database and kept in a result cache that serves
// repeated (and slightly moved trailing-window) queries until the data changes.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/provider/model_catalog_service.hpp"
#include "biz/usage_analytics/catalog.hpp"
#include "biz/usage_analytics/observability.hpp"
#include "biz/usage_analytics/snapshot.hpp"
#include "infra/analytics_store/analytics_records.hpp"

namespace vq::analytics {


// The breakdown's "byTool" rows: per tool, calls, errors (those of background tasks apart),
// durations and context tokens with each tool's share; heaviest context first.
nlohmann::json compute_tool_breakdown(const std::vector<AnalyticsToolCallRecord>& records,
                                      const std::set<std::string>& async_ids);
// The breakdown's "recentToolCalls": the 50 newest calls, up to 60 further failures and up to two
// calls of every tool; at most 150, newest first.
nlohmann::json select_recent_tool_calls(const std::vector<AnalyticsToolCallRecord>& records,
                                        const std::set<std::string>& async_ids);

// The store's exact per-tool totals (summed per canonical tool name) raise the "byTool" rows
// whose sample does not cover the window, and add rows for tools the sample missed.
void merge_store_tool_totals(nlohmann::json& rows, const std::vector<ToolTotalRow>& totals);

// Whether a cached answer for `cached` may serve `wanted` (same filters; trailing windows
// of at least 3,000,000 ms whose edges moved by a few seconds).
bool query_matches_cached(const provider::UsageQuery& cached, const provider::UsageQuery& wanted);

class UsageDashboard {
 public:
  enum class Kind { overview = 0, breakdown = 1, time_series = 2 };
  // Time source of the cache ages (replaceable in tests).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit UsageDashboard(std::filesystem::path data_dir, Clock clock = {});

  // Blocking. Only the breakdown fails, when no compaction record source is installed. The time
  // series falls back to the scanned call records when the database gives no hours.
  nlohmann::json usage_overview(const provider::UsageQuery& query);
  nlohmann::json usage_breakdown(const provider::UsageQuery& query);
  nlohmann::json usage_time_series(const provider::UsageQuery& query);

  // Fills the analytics database once from the stored sessions (marker "bootstrapped_v4").
  void ensure_analytics_bootstrap();
  // Drops every cached answer and marks the observability panels stale.
  void invalidate();
  // A recorded request's assistant message and the runtime request count of its cache report
  // (none when it reported none).
  struct RecordedCacheCount {
    std::string message_id;
    std::optional<std::uint64_t> request_count;
  };
  // After requests were recorded: drops every cached answer and brings the held cache-usage
  // map up to date with their entries.
  void requests_recorded(const std::vector<RecordedCacheCount>& counts);
  // Drops the held cache-usage map, the cached proposals and catalogues, and every cached
  // answer: after requests could not be recorded, and after a feedback entry was resolved.
  void invalidate_caches();
  // The cache-usage map held for snapshot builds (tests).
  std::optional<HeldCoverage> held_coverage() const {
    std::lock_guard lock(state_mutex_);
    return held_coverage_;
  }
  // The memory, execution and collaboration panels (cached; refreshed in the background).
  ObservabilityObjects observability() { return observability_.get(); }
  ObservabilityCache& observability_cache() { return observability_; }
  // Serialises writes of recorded calls with the bootstrap's reset and reload, so a call
  // recorded while the sessions are scanned is neither lost nor counted twice.
  std::mutex& write_mutex() { return write_mutex_; }
  std::shared_ptr<const UsageAnalyticsCatalog> catalog();
  // Every call of the data directory cut to the query, read without the database's grouped
  // totals: what the dashboard answers from when the database cannot. Built at most once at a
  // time and reused for 299 seconds while the data does not change.
  AnalyticsSnapshot snapshot(const provider::UsageQuery& query);
  const std::filesystem::path& data_dir() const { return data_dir_; }

  struct CacheStats {
    std::uint64_t hits = 0, misses = 0;
  };
  CacheStats cache_stats() const { return {hits_.load(), misses_.load()}; }

 private:
  struct Entry;
  struct Signature;
  Signature data_signature() const;
  std::optional<nlohmann::json> lookup(Kind kind, const provider::UsageQuery& query);
  void store(Kind kind, const provider::UsageQuery& query, const nlohmann::json& answer);
  std::optional<nlohmann::json> compute_store_overview(const provider::UsageQuery& query);
  std::optional<nlohmann::json> compute_store_breakdown(const provider::UsageQuery& query, std::int64_t now);
  nlohmann::json compute_snapshot_overview(const provider::UsageQuery& query);
  nlohmann::json compute_snapshot_breakdown(const provider::UsageQuery& query, std::int64_t now);

  std::filesystem::path data_dir_;
  Clock clock_;
  ObservabilityCache observability_;
  std::mutex write_mutex_;
  mutable std::mutex state_mutex_;
  std::vector<std::vector<std::shared_ptr<Entry>>> entries_;  // per kind, oldest first
  struct SnapshotEntry;
  std::shared_ptr<const SnapshotEntry> snapshot_;
  bool snapshot_building_ = false;
  std::condition_variable snapshot_built_;
  std::uint64_t invalidations_ = 0;  // a snapshot built across an invalidation is not kept
  std::optional<HeldCoverage> held_coverage_;
  void drop_answers_locked();
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

// The daemon's dashboard (of its own data directory); empty while analytics is not running, when
// the overview and the breakdown answer "[UNAVAILABLE] usage analytics is not running" and the
// time series its empty shape. Installing returns the dashboard it replaced.
std::shared_ptr<UsageDashboard> usage_dashboard_handle();
std::shared_ptr<UsageDashboard> install_usage_dashboard(std::shared_ptr<UsageDashboard> dashboard);

}  // namespace vq::analytics
