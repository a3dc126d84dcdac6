#pragma once
// Tools that ran as background tasks finish outside the model request that started them; their
// task.json records become tool-call records of usage analytics here (and media generations
// become call records), and a background thread keeps the analytics database's copy in step
// with the tasks folder.
#include "biz/usage_analytics/catalog.hpp"
#include "infra/analytics_store/analytics_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace vq::tasks {
struct TaskRecord;
}

namespace vq::analytics {

// The record of one finished asynchronous task (completed, failed or unknown); none for live
// shells, synchronous or interactive tasks, unfinished ones, tasks without a tool and probes.
std::optional<AnalyticsToolCallRecord> build_task_tool_record(const nlohmann::json& task,
                                                              const UsageAnalyticsCatalog& catalog);
// The records of every task folder of the data directory, in listing order.
std::vector<AnalyticsToolCallRecord> collect_task_tool_records(const std::filesystem::path& data_dir,
                                                               const UsageAnalyticsCatalog& catalog);

// Media generations run as tasks outside any chat turn; each finished one (completed, failed or
// unknown) counts as one model call with its media kind as category and purpose.
std::optional<AnalyticsCallRecord> build_media_call_record(const nlohmann::json& task,
                                                           const UsageAnalyticsCatalog& catalog);
std::vector<AnalyticsCallRecord> collect_task_media_call_records(const std::filesystem::path& data_dir,
                                                                 const UsageAnalyticsCatalog& catalog);

// A task that just ended (its task.json form): its tool-call record goes into the analytics
// database at once and the dashboard's cached answers are dropped, so the first read after the
// task shows it. Blocking; never fails (a store error is logged, and the folder
// synchronisation writes the record later).
void record_terminal_task_tool(const std::filesystem::path& data_dir, const nlohmann::json& task);
// The same for the stored record (converted to its task.json form; a record that cannot be
// converted is only noted as a change).
void record_terminal_task_tool(const std::filesystem::path& data_dir, const tasks::TaskRecord& record);

// When the tasks folder changed since the last synchronisation, starts one background thread that
// writes the task records into the analytics database (at most one per data directory at a time).
// Returns at once.
void sync_task_tool_records(const std::filesystem::path& data_dir);
// The task tool records a dashboard answer uses, given those read from the analytics database:
// with a filled database those (and a synchronisation is started); without one, when none were
// read, the records of the task folders.
std::vector<AnalyticsToolCallRecord> task_tool_records_for(const std::filesystem::path& data_dir,
                                                           const UsageAnalyticsCatalog& catalog,
                                                           std::vector<AnalyticsToolCallRecord> stored);
// Notes the tasks folder as synchronised (the bootstrap just wrote every task record).
void mark_task_tools_synced(const std::filesystem::path& data_dir);
// Waits until no synchronisation runs (tests; the daemon never waits).
void wait_task_tool_sync_idle();

}  // namespace vq::analytics
