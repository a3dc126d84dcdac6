#pragma once
// The background tasks' records as the storage clean-up reads them: each task keeps its folder
// tasks/<task id> in the data directory with the record `task.json` in it. Only the fields the
// clean-up needs are read; the task runtime owns the full record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::tasks {

struct TaskRecord {
  std::string task_id;
  std::string status;  // "queued", "starting", "running", "unknown", "completed", "failed"
  std::optional<std::int64_t> finished_at_unix_ms;
  std::int64_t updated_at_unix_ms = 0;
  bool operator==(const TaskRecord&) const = default;
};

// D/tasks.
std::filesystem::path tasks_dir(const std::filesystem::path& data_dir);
// 1 to 160 characters, each an ASCII letter, digit, "_" or "-"; otherwise throws
// "[INVALID_ARGUMENT] invalid task id '<id>'".
void validate_task_id(std::string_view task_id);
// D/tasks/<task id> after validate_task_id.
std::filesystem::path task_dir_path(const std::filesystem::path& data_dir, std::string_view task_id);

// Reads one record; none when the text is not an object with a string `taskId`, a string
// `status` and an integer `updatedAtUnixMs` (`finishedAtUnixMs` optional).
std::optional<TaskRecord> parse_task_record(std::string_view text);

// Every readable record under D/tasks (one task.json per sub-folder), in folder-name order.
// A missing folder holds no tasks; a folder that cannot be listed throws
// "failed to list task records in <path>: <error>". Unreadable or malformed records are skipped.
std::vector<TaskRecord> list_task_records(const std::filesystem::path& data_dir);

}  // namespace vq::tasks
