#include "biz/usage_analytics/compaction_stats.hpp"

#include "biz/compaction/compaction_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/runtime/background_thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vq::analytics {

using nlohmann::json;
using session::CompactionRecord;

namespace {

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::compaction_stats";
constexpr std::size_t kRecent = 20;
constexpr auto kReuseFor = std::chrono::seconds(30);  // "29 whole seconds or less"
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t saved_of(const CompactionRecord& r) {
  return r.before_tokens > r.after_tokens ? r.before_tokens - r.after_tokens : 0;
}

struct Cached {
  std::vector<CompactionRecord> records;
  std::chrono::steady_clock::time_point taken;
  std::uint64_t generation = 0;
  std::size_t limit = 0;
  bool invalidated = false;
};
// Process-wide and never destroyed: a detached refresh thread may still use them while the
// process exits.
struct Globals {
  std::shared_mutex source_mutex;
  CompactionRecordSource source;
  std::atomic<std::uint64_t> generation{0};
  std::mutex cache_mutex;
  std::optional<Cached> cache;
  std::atomic<bool> refresh_in_flight{false};
};
Globals& g() {
  static Globals* globals = new Globals;
  return *globals;
}

std::vector<CompactionRecord> prefix(const std::vector<CompactionRecord>& records, std::size_t limit) {
  return {records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), limit))};
}

bool serves(const Cached& c, std::uint64_t generation, std::size_t limit) {
  return c.generation == generation && c.limit >= limit && !c.invalidated &&
         std::chrono::steady_clock::now() - c.taken < kReuseFor;
}

}  // namespace

json compaction_record_summary(const CompactionRecord& r) {
  return json{{"compactionId", r.id},
              {"sessionId", r.session_id},
              {"strategy", r.strategy_used},
              {"trigger", r.trigger_kind},
              {"tokensBefore", r.before_tokens},
              {"tokensAfter", r.after_tokens},
              {"savedTokens", saved_of(r)},
              {"createdAtUnixMs", r.created_at_unix_ms}};
}

json compute_compaction_stats(const std::vector<CompactionRecord>& records) {
  std::uint64_t saved_total = 0, duration_total = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_strategy;  // count, saved
  for (const auto& r : records) {
    saved_total = sat(saved_total, saved_of(r));
    duration_total = sat(duration_total, r.duration_ms);
    auto& [count, saved] = by_strategy[r.strategy_used];
    ++count;
    saved = sat(saved, saved_of(r));
  }
  json strategies = json::array();
  for (const auto& [strategy, totals] : by_strategy)
    strategies.push_back(json{{"strategy", strategy}, {"count", totals.first}, {"savedTokens", totals.second}});

  std::vector<const CompactionRecord*> newest;
  newest.reserve(records.size());
  for (const auto& r : records) newest.push_back(&r);
  std::stable_sort(newest.begin(), newest.end(), [](const CompactionRecord* a, const CompactionRecord* b) {
    if (a->created_at_unix_ms != b->created_at_unix_ms) return a->created_at_unix_ms > b->created_at_unix_ms;
    return a->id > b->id;
  });
  if (newest.size() > kRecent) newest.resize(kRecent);
  json recent = json::array(), full = json::array();
  for (const CompactionRecord* r : newest) {
    recent.push_back(compaction_record_summary(*r));
    full.push_back(compaction::compaction_record_json(*r));
  }
  const std::uint64_t n = records.size();
  return json{{"totalCompactions", n},
              {"totalSavedTokens", saved_total},
              {"byStrategy", std::move(strategies)},
              {"recent", std::move(recent)},
              {"compactionCount", n},
              {"savedTokensTotal", saved_total},
              {"avgDurationMs", n == 0 ? 0 : duration_total / n},
              {"recentCompactions", std::move(full)}};
}

CompactionRecordSource install_compaction_record_source(CompactionRecordSource source) {
  {
    std::unique_lock lock(g().source_mutex);
    std::swap(g().source, source);
  }
  g().generation.fetch_add(1, std::memory_order_release);
  std::lock_guard lock(g().cache_mutex);
  g().cache.reset();
  return source;
}

std::vector<CompactionRecord> load_compaction_records(std::size_t limit) {
  const std::uint64_t generation = g().generation.load(std::memory_order_acquire);
  {
    std::lock_guard lock(g().cache_mutex);
    if (g().cache && serves(*g().cache, generation, limit)) return prefix(g().cache->records, limit);
  }
  CompactionRecordSource source;
  {
    std::shared_lock lock(g().source_mutex);
    source = g().source;
  }
  if (!source) throw Error("[UNAVAILABLE] compaction record source not configured");
  std::vector<CompactionRecord> loaded;
  try {
    loaded = source(limit);
  } catch (const std::exception& e) {
    log::warn(kTarget, "compaction audit read failed", {{"error", e.what()}});
  }
  if (g().generation.load(std::memory_order_acquire) == generation) {
    std::lock_guard lock(g().cache_mutex);
    g().cache = Cached{loaded, std::chrono::steady_clock::now(), generation, limit, false};
  }
  return prefix(loaded, limit);
}

void mark_compaction_cache_invalidated() {
  std::lock_guard lock(g().cache_mutex);
  if (g().cache) g().cache->invalidated = true;
}

std::vector<CompactionRecord> compaction_records_cached() {
  const std::uint64_t generation = g().generation.load(std::memory_order_acquire);
  std::optional<std::vector<CompactionRecord>> copy;
  bool due = false;
  std::size_t limit = kCompactionStatsLimit;
  {
    std::lock_guard lock(g().cache_mutex);
    if (g().cache && g().cache->generation == generation && g().cache->limit >= kCompactionStatsLimit) {
      copy = prefix(g().cache->records, kCompactionStatsLimit);
      due = g().cache->invalidated || std::chrono::steady_clock::now() - g().cache->taken >= kReuseFor;
      limit = g().cache->limit;
    }
  }
  if (!copy) return load_compaction_records(kCompactionStatsLimit);
  bool has_source = false;
  {
    std::shared_lock lock(g().source_mutex);
    has_source = static_cast<bool>(g().source);
  }
  bool expected = false;
  if (due && has_source && g().refresh_in_flight.compare_exchange_strong(expected, true)) {
    auto job = [limit] {
      try {
        (void)load_compaction_records(limit);
      } catch (const std::exception& e) {  // the source was taken away meanwhile
        log::warn(kTarget, "compaction refresh failed", {{"error", e.what()}});
      }
      g().refresh_in_flight.store(false, std::memory_order_release);
    };
    if (!rt::start_background_thread("velquine-cmp-sw", std::move(job))) {
      g().refresh_in_flight.store(false, std::memory_order_release);
      log::warn(kTarget, "compaction refresh thread could not start");
    }
  }
  return *copy;
}

json compute_compaction_stats_for_window(const provider::UsageQuery& query) {
  std::vector<CompactionRecord> records = compaction_records_cached();
  const std::int64_t to = query.to_unix_ms ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                 *query.to_unix_ms, std::numeric_limits<std::int64_t>::max()))
                                           : 0;
  if (to >= 1) {
    const std::int64_t from = query.from_unix_ms ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                       *query.from_unix_ms, std::numeric_limits<std::int64_t>::max()))
                                                 : 0;
    std::erase_if(records,
                  [&](const CompactionRecord& r) { return r.created_at_unix_ms < from || r.created_at_unix_ms > to; });
  }
  return compute_compaction_stats(records);
}

}  // namespace vq::analytics
