#pragma once
// Background task records: the `task.json` document each task keeps in its folder
// D/tasks/<task id>, the in-memory transitions an executor's report makes on it, the delivery
// that wakes the originating session, the address and checked resolution of the task's
// artifact files, and the execution summary usage analytics shows. Persisting records under
// a lock is the task store's job; this file only reads them (for the storage clean-up).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/json/strict.hpp"

namespace vq::tasks {

enum class TaskStatus { queued, starting, running, unknown, completed, failed };
enum class ExecutionMode { sync, async, interactive };
enum class DeliveryState { pending, accepted, failed };

// "completed" and "failed": no report changes the record any more.
bool is_terminal(TaskStatus status) noexcept;

struct TaskOrigin {
  std::string kind;  // "session" for a chat session
  std::string id;
  nlohmann::json context;  // null when the origin carries none
  bool operator==(const TaskOrigin&) const = default;
};

// One file a task produced. `root` and `absolute_path` stay out of every view.
struct TaskArtifactRef {
  std::string uri;
  std::string path;  // relative to `root`, "/"-separated
  std::string name;
  std::string mime_type;
  std::string absolute_path;
  std::string root;
  bool operator==(const TaskArtifactRef&) const = default;
};

struct TaskResult {
  nlohmann::json value;
  std::vector<TaskArtifactRef> artifacts;
  bool operator==(const TaskResult&) const = default;
};

struct TaskError {
  std::string code;
  std::string message;
  bool operator==(const TaskError&) const = default;
};

struct Preview {
  std::string text;
  bool truncated = false;
  std::uint64_t line_count = 0;
  std::uint64_t byte_count = 0;
  bool operator==(const Preview&) const = default;
};

struct TaskDelivery {
  std::string event_id;
  DeliveryState state = DeliveryState::pending;
  std::optional<std::string> turn_id;
  std::optional<std::string> error;
  bool operator==(const TaskDelivery&) const = default;
};

// Written with its keys in declaration order; absent optional fields are left out. Reading
// needs every always-written key but `executionMode` (a record without it, or with a null one,
// is an asynchronous one) and takes a null optional field as absent; only the storage clean-up
// reads records leniently (parse_task_record).
struct TaskRecord {
  std::string task_id;
  std::string space_id;
  std::string tool_id;
  std::string executor_id;
  ExecutionMode execution_mode = ExecutionMode::async;
  TaskStatus status = TaskStatus::queued;
  nlohmann::json input;
  std::optional<nlohmann::json> checkpoint;
  std::optional<TaskOrigin> origin;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::optional<std::int64_t> started_at_unix_ms;
  std::optional<std::int64_t> finished_at_unix_ms;
  std::int64_t deadline_unix_ms = 0;
  std::int64_t next_poll_unix_ms = 0;
  std::optional<TaskResult> result;
  std::optional<Preview> output;
  std::optional<TaskError> error;
  std::optional<nlohmann::json> progress;
  std::optional<TaskDelivery> delivery;
  bool operator==(const TaskRecord&) const = default;
};

// ---- reports of an executor ----

struct TaskProgress {
  nlohmann::json checkpoint;
  std::optional<nlohmann::json> progress;
};
struct TaskCompleted {
  TaskResult result;
};
struct TaskFailed {
  TaskError error;
  std::optional<TaskResult> partial;
};
struct TaskUnknown {
  TaskError error;
  std::optional<nlohmann::json> checkpoint;
};
using TaskOutcome = std::variant<TaskProgress, TaskCompleted, TaskFailed, TaskUnknown>;

enum class TaskApply { unchanged, updated, finished };

// Applies one report; a report for a terminal task is dropped (unchanged). Never fails.
TaskApply apply_task_outcome(TaskRecord& record, const TaskOutcome& outcome, std::int64_t now_unix_ms);
// Gives a record without a delivery a pending one named task_event_id(task id).
void ensure_task_delivery(TaskRecord& record);
// Marks the delivery accepted by `turn_id`, or by no turn (again replaces the turn). Throws vq::Error
// "[CONFLICT] task has no delivery to accept" or "[CONFLICT] failed delivery cannot be
// accepted", leaving the record unchanged.
void accept_task_delivery(TaskRecord& record, const std::optional<std::string>& turn_id, std::int64_t now_unix_ms);

// "task://<task id>/artifacts/<index>/<file name>".
std::string task_artifact_uri(std::string_view task_id, std::size_t index, std::string_view file_name);
// "task-event-<task id>".
std::string task_event_id(std::string_view task_id);

// The artifact at `index` with canonical root and absolute path, after proving that the file
// is a regular file inside its root and is the one its relative path names. Throws vq::Error
// "[NOT_FOUND] ..." or "[PERMISSION_DENIED] ...".
TaskArtifactRef resolve_task_artifact(const TaskRecord& record, std::size_t index);

// True when either text starts with "probe-", "media-ui-" or "mock-".
bool is_synthetic_task(std::string_view a, std::string_view b) noexcept;

// ---- execution summary ----

struct TaskExecutionEntry {
  std::string execution_mode;  // "sync", "async"; anything else counts as interactive
  std::uint64_t output_bytes = 0;
  bool truncated = false;
};

struct TaskExecutionSummary {
  std::uint64_t total_executions = 0;
  std::uint64_t sync_count = 0;
  std::uint64_t async_count = 0;
  std::uint64_t interactive_count = 0;
  std::uint64_t truncated_count = 0;
  std::uint64_t total_bytes = 0;        // saturating
  std::uint64_t saved_context_bytes = 0;  // bytes of truncated outputs beyond 4096, saturating
  bool operator==(const TaskExecutionSummary&) const = default;
};

TaskExecutionSummary summarize_task_executions(const std::vector<TaskExecutionEntry>& entries);

// ---- the records on disk ----

// D/tasks.
std::filesystem::path tasks_dir(const std::filesystem::path& data_dir);
// 1 to 160 characters, each an ASCII letter, digit, "_" or "-"; otherwise throws
// "[INVALID_ARGUMENT] task id <id> is not a safe directory name".
void validate_task_id(std::string_view task_id);
// D/tasks/<task id> after validate_task_id.
std::filesystem::path task_dir_path(const std::filesystem::path& data_dir, std::string_view task_id);

// What the storage clean-up needs of a record, read leniently so that records of older
// versions still expire: `taskId`, `status` and `updatedAtUnixMs` (required) and
// `finishedAtUnixMs`; every other field keeps its default. None when the text does not read so.
std::optional<TaskRecord> parse_task_record(std::string_view text);

// A record with the folder it was read from.
struct TaskFolderRecord {
  std::filesystem::path folder;
  TaskRecord record;
};

// A record this large is not a task record: every read of a task.json stops there.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

// The task folders under D/tasks in folder-name order: folders themselves, never a link to one
// (what a link leads to is no task of this store). A missing D/tasks holds none; `ec` is set
// when it cannot be listed.
std::vector<std::filesystem::path> task_folder_paths(const std::filesystem::path& data_dir, std::error_code& ec);

// The text of a task folder's record as the store reads it: its task.json, not through a link,
// only a regular file (a FIFO is refused at once) and at most 64 MiB, a larger one failing
// with std::errc::file_too_large before anything is read. None with `ec` set otherwise. Every
// reader that walks the task folders (the clean-up, the usage analytics) reads through it.
std::optional<std::string> read_task_folder_record(const std::filesystem::path& folder, std::error_code& ec);

// Every record under D/tasks (one task.json per sub-folder, read by read_task_folder_record) as
// parse_task_record reads it, with its folder, in folder-name order: the storage clean-up's
// listing, which also lists a task folder that is a link (to take the link away once its record
// has expired). A missing folder holds no tasks; a folder that cannot be listed throws
// "failed to list task records in <path>: <error>". Unreadable or malformed records are skipped.
std::vector<TaskFolderRecord> list_task_folders(const std::filesystem::path& data_dir);

}  // namespace vq::tasks

namespace vq::json {

template <>
struct Enum<tasks::TaskStatus> {
  using E = tasks::TaskStatus;
  static constexpr std::string_view name = "TaskStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 6> variants{
      {{E::queued, "queued"}, {E::starting, "starting"}, {E::running, "running"}, {E::unknown, "unknown"},
       {E::completed, "completed"}, {E::failed, "failed"}}};
};
template <>
struct Enum<tasks::ExecutionMode> {
  using E = tasks::ExecutionMode;
  static constexpr std::string_view name = "ExecutionMode";
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::sync, "sync"}, {E::async, "async"}, {E::interactive, "interactive"}}};
};
template <>
struct Enum<tasks::DeliveryState> {
  using E = tasks::DeliveryState;
  static constexpr std::string_view name = "DeliveryState";
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::pending, "pending"}, {E::accepted, "accepted"}, {E::failed, "failed"}}};
};

template <>
struct Record<tasks::TaskOrigin> {
  using R = tasks::TaskOrigin;
  static constexpr std::string_view name = "TaskOrigin";
  static constexpr auto fields = std::tuple{req("kind", &R::kind), req("id", &R::id), def("context", &R::context)};
};
template <>
struct Record<tasks::TaskArtifactRef> {
  using R = tasks::TaskArtifactRef;
  static constexpr std::string_view name = "TaskArtifactRef";
  // The written key order, and the order of the values of a reference given as an array.
  static constexpr auto fields =
      std::tuple{req("root", &R::root),         req("path", &R::path),
                 req("mimeType", &R::mime_type), req("uri", &R::uri),
                 req("absolutePath", &R::absolute_path), req("name", &R::name)};
};
template <>
struct Record<tasks::TaskResult> {
  using R = tasks::TaskResult;
  static constexpr std::string_view name = "TaskResult";
  static constexpr auto fields = std::tuple{req("value", &R::value), def("artifacts", &R::artifacts)};
};
template <>
struct Record<tasks::TaskError> {
  using R = tasks::TaskError;
  static constexpr std::string_view name = "TaskError";
  static constexpr auto fields = std::tuple{req("code", &R::code), req("message", &R::message)};
};
template <>
struct Record<tasks::Preview> {
  using R = tasks::Preview;
  static constexpr std::string_view name = "Preview";
  static constexpr auto fields = std::tuple{req("text", &R::text), req("truncated", &R::truncated),
                                            req("lineCount", &R::line_count), req("byteCount", &R::byte_count)};
};
template <>
struct Record<tasks::TaskDelivery> {
  using R = tasks::TaskDelivery;
  static constexpr std::string_view name = "TaskDelivery";
  static constexpr auto fields = std::tuple{req("eventId", &R::event_id), req("state", &R::state),
                                            opt("turnId", &R::turn_id), opt("error", &R::error)};
};
template <>
struct Record<tasks::TaskRecord> {
  using R = tasks::TaskRecord;
  static constexpr std::string_view name = "TaskRecord";
  static constexpr auto fields = std::tuple{
      req("taskId", &R::task_id),
      req("spaceId", &R::space_id),
      req("toolId", &R::tool_id),
      req("executorId", &R::executor_id),
      def("executionMode", &R::execution_mode).null_as_absent(),
      req("status", &R::status),
      req("input", &R::input),
      opt("checkpoint", &R::checkpoint),
      opt("origin", &R::origin),
      req("createdAtUnixMs", &R::created_at_unix_ms),
      req("updatedAtUnixMs", &R::updated_at_unix_ms),
      opt("startedAtUnixMs", &R::started_at_unix_ms),
      opt("finishedAtUnixMs", &R::finished_at_unix_ms),
      req("deadlineUnixMs", &R::deadline_unix_ms),
      req("nextPollUnixMs", &R::next_poll_unix_ms),
      opt("result", &R::result),
      opt("output", &R::output),
      opt("error", &R::error),
      opt("progress", &R::progress),
      opt("delivery", &R::delivery)};
};
template <>
struct Record<tasks::TaskExecutionSummary> {
  using R = tasks::TaskExecutionSummary;
  static constexpr std::string_view name = "TaskExecutionSummary";
  static constexpr auto fields = std::tuple{
      req("totalExecutions", &R::total_executions), req("syncCount", &R::sync_count),
      req("asyncCount", &R::async_count),           req("interactiveCount", &R::interactive_count),
      req("truncatedCount", &R::truncated_count),   req("totalBytes", &R::total_bytes),
      req("savedContextBytes", &R::saved_context_bytes)};
};

}  // namespace vq::json
