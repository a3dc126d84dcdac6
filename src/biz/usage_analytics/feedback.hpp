#pragma once
// Tool feedback for the usage dashboard: capability proposals that agents filed into JSON files
// of the data directory, and the recorded calls of the feedback tools, as one list of feedback
// entries (JSON objects), duplicates merged, newest first.
#include "infra/analytics_store/analytics_records.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::analytics {

using FeedbackEntries = std::vector<nlohmann::json>;

// The proposal files of the data directory, in reading order: core/capability_proposals.json,
// then per agent memory/ and workspace/memory/ capability_proposals.json.
std::vector<std::filesystem::path> list_proposal_files(const std::filesystem::path& data_dir);
// One proposal as a feedback entry; `file_time_ms` stands in for a missing creation time.
nlohmann::json normalize_proposal(const nlohmann::json& proposal, std::int64_t file_time_ms);
bool is_feedback_resolved(const nlohmann::json& entry);
// Inserts `entry`, or merges it into the entry with its id, its (tool, title, time) key or, with
// `by_content`, its (tool, title, problem) content within an hour.
void merge_feedback_entry(FeedbackEntries& list, nlohmann::json entry, bool by_content);

// Every proposal of the data directory, normalised and merged. Cached while the proposal files
// keep their modification times and sizes.
std::shared_ptr<const FeedbackEntries> load_feedback_entries(const std::filesystem::path& data_dir);

// The entry of a recorded "feedback" or "capability.propose" call; none for other tools.
std::optional<nlohmann::json> feedback_entry_from_tool_call(const AnalyticsToolCallRecord& record);
// Proposals and the feedback calls of `calls` merged; entries sharing a (tool, title) marked with
// "sameTitleHistory"; newest first; at most 200.
FeedbackEntries build_feedback_list(const FeedbackEntries& proposals, const std::vector<AnalyticsCallRecord>& calls);

// The feedback entries the usage-analytics scan knows for a data directory: its proposals and
// the recorded feedback-tool calls (when the analytics store is running), merged as the
// dashboard shows them. Blocking; never fails.
FeedbackEntries collect_feedback_snapshot(const std::filesystem::path& data_dir);
// After a feedback entry is resolved: drops the cached proposals and the daemon dashboard's
// caches (`UsageDashboard::invalidate_caches`), so the next read sees the resolution.
void clear_feedback_caches();
void drop_cached_proposals();

}  // namespace vq::analytics
