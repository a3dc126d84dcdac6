#pragma once
// How much context compaction saved, for the usage dashboard and the compaction listing route:
// the statistics object of a list of compaction records, and the process-wide list of the most
// recent records behind a short-lived cache that a background thread refreshes.
#include "biz/provider/model_catalog_service.hpp"
#include "domain/session/session_records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace vq::analytics {

// The dashboard asks for this many records.
constexpr std::size_t kCompactionStatsLimit = 10'000;

// One record as the dashboard and the listing route summarise it: compactionId, sessionId,
// strategy, trigger, tokensBefore, tokensAfter, savedTokens, createdAtUnixMs.
nlohmann::json compaction_record_summary(const session::CompactionRecord& record);

// The statistics of exactly these records: counts, saved tokens (saturating), mean duration, per
// strategy, and the 20 newest in summary and full form.
nlohmann::json compute_compaction_stats(const std::vector<session::CompactionRecord>& records);

// Lists the most recent compaction records, at most `limit`, newest first. Start-up installs one
// over the session store; a new source empties the cache. Returns the source it replaced.
using CompactionRecordSource = std::function<std::vector<session::CompactionRecord>(std::size_t limit)>;
CompactionRecordSource install_compaction_record_source(CompactionRecordSource source);

// At most `limit` records: the cached list while it is at most 29 seconds old, holds enough records
// and was not invalidated; otherwise read from the source. A source that fails reads as no records
// (logged); no source at all is a wiring fault, not an empty audit: "[UNAVAILABLE] compaction record
// source not configured".
std::vector<session::CompactionRecord> load_compaction_records(std::size_t limit);
// Forces the next load to read again (a model request or an analytics invalidation happened).
void mark_compaction_cache_invalidated();
// The dashboard's read: the cached list at once, with one background refresh when it is due;
// the first read (nothing cached) loads on the caller's thread (and fails as the load does).
std::vector<session::CompactionRecord> compaction_records_cached();
// The statistics of the cached records created inside the query's window (all of them when the
// query has no end).
nlohmann::json compute_compaction_stats_for_window(const provider::UsageQuery& query);

}  // namespace vq::analytics
