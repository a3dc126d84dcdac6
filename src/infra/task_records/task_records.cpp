#include "infra/task_records/task_records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/path_within.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"

namespace vq::tasks {

// The fields of a record the storage clean-up decides by.
struct CleanUpView {
  std::string task_id;
  TaskStatus status = TaskStatus::queued;
  std::int64_t updated_at_unix_ms = 0;
  std::optional<std::int64_t> finished_at_unix_ms;
};

}  // namespace vq::tasks

template <>
struct vq::json::Record<vq::tasks::CleanUpView> {
  using R = vq::tasks::CleanUpView;
  static constexpr std::string_view name = "TaskRecord";
  static constexpr auto fields = std::tuple{req("taskId", &R::task_id), req("status", &R::status),
                                            req("updatedAtUnixMs", &R::updated_at_unix_ms),
                                            opt("finishedAtUnixMs", &R::finished_at_unix_ms)};
};

namespace vq::tasks {

namespace stdfs = std::filesystem;

namespace {

bool is_task_id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::array<std::string_view, 3> kSyntheticPrefixes = {"probe-", "media-ui-", "mock-"};

// Output kept in a turn's context; what a truncated output had beyond it was saved.
constexpr std::uint64_t kContextOutputBytes = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void finish(TaskRecord& record, TaskStatus status, std::int64_t now) {
  record.status = status;
  record.finished_at_unix_ms = now;
  ensure_task_delivery(record);
  record.updated_at_unix_ms = now;
}

}  // namespace

bool is_terminal(TaskStatus status) noexcept {
  return status == TaskStatus::completed || status == TaskStatus::failed;
}

TaskApply apply_task_outcome(TaskRecord& record, const TaskOutcome& outcome, std::int64_t now) {
  if (is_terminal(record.status)) return TaskApply::unchanged;
  if (const auto* p = std::get_if<TaskProgress>(&outcome)) {
    record.checkpoint = p->checkpoint;
    if (p->progress) record.progress = *p->progress;
    record.error.reset();
    if (!record.started_at_unix_ms) record.started_at_unix_ms = now;
    record.status = TaskStatus::running;
    record.updated_at_unix_ms = now;
    return TaskApply::updated;
  }
  if (const auto* c = std::get_if<TaskCompleted>(&outcome)) {
    record.result = c->result;
    record.error.reset();
    record.progress.reset();
    finish(record, TaskStatus::completed, now);
    return TaskApply::finished;
  }
  if (const auto* f = std::get_if<TaskFailed>(&outcome)) {
    record.error = f->error;
    record.result = f->partial;
    finish(record, TaskStatus::failed, now);
    return TaskApply::finished;
  }
  const auto& u = std::get<TaskUnknown>(outcome);
  if (u.checkpoint) record.checkpoint = *u.checkpoint;
  record.error = u.error;
  record.status = TaskStatus::unknown;
  ensure_task_delivery(record);
  record.updated_at_unix_ms = now;
  return TaskApply::updated;
}

void ensure_task_delivery(TaskRecord& record) {
  if (record.delivery) return;
  record.delivery = TaskDelivery{task_event_id(record.task_id), DeliveryState::pending, std::nullopt, std::nullopt};
}

void accept_task_delivery(TaskRecord& record, const std::optional<std::string>& turn_id, std::int64_t now) {
  if (!record.delivery) fail("CONFLICT", "task has no delivery to accept");
  if (record.delivery->state == DeliveryState::failed) fail("CONFLICT", "failed delivery cannot be accepted");
  record.delivery->state = DeliveryState::accepted;
  record.delivery->turn_id = turn_id;
  record.delivery->error.reset();
  record.updated_at_unix_ms = now;
}

std::string task_artifact_uri(std::string_view task_id, std::size_t index, std::string_view file_name) {
  return "task://" + std::string(task_id) + "/artifacts/" + std::to_string(index) + "/" + std::string(file_name);
}

std::string task_event_id(std::string_view task_id) { return "task-event-" + std::string(task_id); }

TaskArtifactRef resolve_task_artifact(const TaskRecord& record, std::size_t index) {
  if (!record.result || index >= record.result->artifacts.size())
    fail("NOT_FOUND", "task " + record.task_id + " has no artifact " + std::to_string(index));
  TaskArtifactRef artifact = record.result->artifacts[index];
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(artifact.root, ec);
  if (ec) fail("NOT_FOUND", "artifact root is unavailable: " + os_error_text(ec));
  const stdfs::path file = stdfs::canonical(artifact.absolute_path, ec);
  if (ec) fail("NOT_FOUND", "artifact file is unavailable: " + os_error_text(ec));
  std::error_code type_ec;
  if (!path_within(root, file) || !stdfs::is_regular_file(file, type_ec))
    fail("PERMISSION_DENIED", "artifact is outside its authorized root");
  // The recorded relative path must name the very same file: a record edited to point the
  // absolute path elsewhere inside the root is refused too.
  stdfs::path joined = root;
  std::string_view rest = artifact.path;
  for (;;) {
    const auto slash = rest.find('/');
    joined /= std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const stdfs::path named = stdfs::canonical(joined, ec);
  if (ec) fail("NOT_FOUND", "artifact path is unavailable: " + os_error_text(ec));
  if (named != file) fail("PERMISSION_DENIED", "artifact path does not match the persisted whitelist");
  artifact.root = root.string();
  artifact.absolute_path = file.string();
  return artifact;
}

bool is_synthetic_task(std::string_view a, std::string_view b) noexcept {
  for (auto prefix : kSyntheticPrefixes)
    if (a.starts_with(prefix) || b.starts_with(prefix)) return true;
  return false;
}

TaskExecutionSummary summarize_task_executions(const std::vector<TaskExecutionEntry>& entries) {
  TaskExecutionSummary s;
  for (const auto& e : entries) {
    ++s.total_executions;
    if (e.execution_mode == "sync") ++s.sync_count;
    else if (e.execution_mode == "async") ++s.async_count;
    else ++s.interactive_count;
    s.total_bytes = saturating_add(s.total_bytes, e.output_bytes);
    if (e.truncated) {
      ++s.truncated_count;
      if (e.output_bytes > kContextOutputBytes)
        s.saved_context_bytes = saturating_add(s.saved_context_bytes, e.output_bytes - kContextOutputBytes);
    }
  }
  return s;
}

stdfs::path tasks_dir(const stdfs::path& data_dir) { return data_dir / "tasks"; }

void validate_task_id(std::string_view task_id) {
  if (task_id.empty() || task_id.size() > 160 || !std::all_of(task_id.begin(), task_id.end(), is_task_id_char))
    fail("INVALID_ARGUMENT", "task id " + std::string(task_id) + " is not a safe directory name");
}

stdfs::path task_dir_path(const stdfs::path& data_dir, std::string_view task_id) {
  validate_task_id(task_id);
  return tasks_dir(data_dir) / std::string(task_id);
}

std::optional<TaskRecord> parse_task_record(std::string_view text) {
  try {
    const auto view = json::from_text<CleanUpView>(text);
    TaskRecord record;
    record.task_id = view.task_id;
    record.status = view.status;
    record.updated_at_unix_ms = view.updated_at_unix_ms;
    record.finished_at_unix_ms = view.finished_at_unix_ms;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<stdfs::path> task_folder_paths(const stdfs::path& data_dir, std::error_code& ec) {
  ec.clear();
  std::vector<stdfs::path> folders;
  stdfs::directory_iterator it(tasks_dir(data_dir), ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return folders;
  }
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The entry's own type: a link to a folder is not a task folder of this store.
    if (it->symlink_status(type_ec).type() == stdfs::file_type::directory && !type_ec) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::optional<std::string> read_task_folder_record(const stdfs::path& folder, std::error_code& ec) {
  return read_file(folder / "task.json", ec, kMaxRecordBytes, Links::refuse_last);
}

std::vector<TaskFolderRecord> list_task_folders(const stdfs::path& data_dir) {
  const stdfs::path root = tasks_dir(data_dir);
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) throw Error("failed to list task records in " + root.string() + ": " + os_error_text(ec));
  // A task folder that is a link is listed too: the clean-up takes such a link away (as a link,
  // never what it leads to) once its record has expired.
  std::vector<stdfs::path> folders;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) folders.push_back(it->path());
  }
  if (ec) throw Error("failed to list task records in " + root.string() + ": " + os_error_text(ec));
  std::sort(folders.begin(), folders.end());
  std::vector<TaskFolderRecord> records;
  for (const auto& folder : folders) {
    std::error_code read_ec;
    auto text = read_task_folder_record(folder, read_ec);
    if (!text) continue;
    if (auto record = parse_task_record(*text)) records.push_back({folder, std::move(*record)});
  }
  return records;
}


}  // namespace vq::tasks
