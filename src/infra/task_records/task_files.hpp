#pragma once
// The files of the task store: D/tasks/<task id>/task.json (0600) in owner-only folders (0700),
// the stream logs beside it, the atomic writer with its fixed "<name>.tmp" temporary, reads
// that refuse symbolic links, the text preview of a result and the spill of a long result into
// "output.log". Every function blocks on the file system and reports failures as vq::Error
// with a plain text (only id and stream errors carry a bracketed code).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/task_records/task_records.hpp"

namespace vq::tasks {

// The streams of a task folder, in their listing order; each is "<name>.log".
inline constexpr std::array<std::string_view, 5> kTaskStreams = {"output", "stdout", "stderr", "screen", "logs"};
bool is_task_stream(std::string_view name) noexcept;

// "queued", "starting", ..., "failed".
std::string_view task_status_name(TaskStatus status) noexcept;
std::string_view execution_mode_name(ExecutionMode mode) noexcept;

// The first 20 lines, at most 4096 bytes cut on a character boundary, with the whole text's
// line and byte counts.
Preview build_text_preview(std::string_view text);

// The session a task belongs to: the origin context's non-empty "sessionId" (an empty one
// means none), else the id of an origin of kind "session".
std::optional<std::string> origin_session_id(const TaskRecord& record);

// D/tasks/<id>/task.json after validate_task_id.
std::filesystem::path task_record_path(const std::filesystem::path& data_dir, std::string_view task_id);
// D/tasks/<id>/<stream>.log; the stream is checked first:
// "[INVALID_ARGUMENT] unknown task stream <stream>".
std::filesystem::path resolve_task_stream_path(const std::filesystem::path& data_dir, std::string_view task_id,
                                               std::string_view stream);

// A task.json read without following links: none when absent, a folder or empty; throws for
// a link ("task record is not a regular file: <path>"), a task or tasks folder that is not a
// real folder ("task path is not a directory: <path>"), and read or parse failures.
std::optional<TaskRecord> read_task_record(const std::filesystem::path& path);
// The same without the link checks.
std::optional<TaskRecord> load_task_record_file(const std::filesystem::path& path);

// Creates the folder when missing (the folder only) and sets it to 0700; refuses a link.
void ensure_private_dir(const std::filesystem::path& dir);
// The data root with its ancestors, then the tasks folder and the task folder, private.
void prepare_task_record_dirs(const std::filesystem::path& file);
// "<name>.tmp" beside the target (a stale regular one is removed first), 0600, renamed over
// the target, which must then be a regular file and is set to 0600.
void write_task_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// The owner-only walk: the tasks folder and every task folder in it to 0700, every regular
// task.json to 0600; a task.json that is a link fails the walk. Nothing when absent.
void harden_task_folder_tree(const std::filesystem::path& tasks_dir);
// The record's pretty JSON text (two-space indentation, no trailing newline).
std::string encode_task_record(const TaskRecord& record);

// An open file of a task folder; closes itself.
class TaskFile {
 public:
  explicit TaskFile(int fd) noexcept : fd_(fd) {}
  TaskFile(TaskFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TaskFile& operator=(TaskFile&& other) noexcept;
  TaskFile(const TaskFile&) = delete;
  TaskFile& operator=(const TaskFile&) = delete;
  ~TaskFile();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a stream log of a task for reading without following links: none when nothing or
// something other than a regular file is there; "task record is not a regular file: <path>"
// for a link; the task and tasks folders must be real folders; "[INVALID_ARGUMENT] task
// stream must be a regular file" when what was opened is not the regular file inspected.
std::optional<TaskFile> open_task_stream(const std::filesystem::path& data_dir, std::string_view task_id,
                                         std::string_view stream);
// Whether the stream log exists (of any kind).
bool task_stream_exists(const std::filesystem::path& data_dir, std::string_view task_id, std::string_view stream);

// For a finished asynchronous task with a result and no output yet: sets `output` to the
// preview of the result text; a text over 16384 bytes goes whole to "output.log" (and string
// "stdout"/"stderr" members to their logs unless those exist) and the value keeps only its
// "validation". A failure leaves the record unchanged.
void spill_task_output(const std::filesystem::path& data_dir, TaskRecord& record);

// A file the task wrote under `root`, proven to stay there:
// "task://<id>/artifacts/<position>/<file name>". Throws "[INVALID_ARTIFACT] ...".
TaskArtifactRef build_task_artifact_ref(std::string_view task_id, std::size_t position,
                                        const std::filesystem::path& root, std::string_view relative_path,
                                        std::string_view mime_type);

}  // namespace vq::tasks
