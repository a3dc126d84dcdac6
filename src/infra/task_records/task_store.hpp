#pragma once
// The task store of one data root: every write of a task.json goes through it, and it keeps
// an index of all records in memory, trusted while the tasks folder's own fingerprint (inode,
// link count, change and modification times) is unchanged. Its own writes patch the index and
// remember the new fingerprint, so a busy runtime never makes a listing rescan; a folder added
// or removed by someone else changes the fingerprint and the next listing scans again.
// Blocking; async callers run it on the blocking pool.
//
//   auto store = std::make_shared<TaskStore>(data_dir);
//   auto newest = store->list();                         // newest createdAtUnixMs first
//   store->update(id, [&](TaskRecord& r) { r.status = TaskStatus::running; });
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/task_records/task_records.hpp"

namespace vq::tasks {

struct TasksDirFingerprint {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // none before the epoch
  bool operator==(const TasksDirFingerprint&) const = default;
};

// None when the folder does not exist; throws "failed to inspect <path>: ..." or
// "task path is not a directory: <path>" (a link included).
std::optional<TasksDirFingerprint> tasks_dir_fingerprint(const std::filesystem::path& tasks_dir);

using SharedTaskRecord = std::shared_ptr<const TaskRecord>;

struct TaskIndex {
  std::map<std::string, SharedTaskRecord> records;       // by the record's own taskId
  std::map<std::string, std::string> session_tasks;      // unfinished task id -> origin session
};
void index_task_record(TaskIndex& index, SharedTaskRecord record);

class TaskStore {
 public:
  explicit TaskStore(std::filesystem::path data_root);

  const std::filesystem::path& data_root() const noexcept { return data_root_; }

  // Every record, newest createdAtUnixMs first, equal times by task id ascending. Records are
  // shared and immutable: a writer replaces them, never changes them.
  std::vector<SharedTaskRecord> list() const;
  // Copies of list().
  std::vector<TaskRecord> list_records() const;
  // The indexed record of a valid id (validate_task_id throws otherwise); none when unknown.
  // A task.json the index left out because it cannot be read throws read_task_record's error.
  std::optional<TaskRecord> get(std::string_view task_id) const;

  // write_task_record: files the record at `record_path` and patches the index.
  void write(const std::filesystem::path& record_path, const TaskRecord& record);
  // Creates a new record under the store lock; "[ALREADY_EXISTS] task <id> already exists"
  // when its task.json is there.
  void create(const TaskRecord& record);
  // Under the store lock: reads the record from its file, mutates it, refuses a changed id
  // ("[INVALID_ARGUMENT] task id is immutable"), writes it and returns it. Absent:
  // "[NOT_FOUND] task <id> does not exist". A throwing mutation writes nothing.
  TaskRecord update(std::string_view task_id, const std::function<void(TaskRecord&)>& mutate);

  // The owner-only walk over existing folders, once per store (again after a failure).
  void harden();
  // How many times the tasks folder was scanned (for tests and benchmarks).
  std::uint64_t scan_count() const noexcept { return scans_.load(); }
  // Unfinished tasks with an origin session: task id -> session id.
  std::map<std::string, std::string> session_tasks() const;

 private:
  struct Cache {
    TaskIndex index;
    std::optional<TasksDirFingerprint> fingerprint;
    // list() order, rebuilt on demand after a change.
    std::shared_ptr<const std::vector<SharedTaskRecord>> ordered;
  };
  // Brings the cache up to date and runs `use` on it under the read lock.
  void with_fresh_cache(const std::function<void(const Cache&)>& use) const;
  std::pair<TaskIndex, std::optional<TasksDirFingerprint>> scan() const;

  std::filesystem::path data_root_;
  std::filesystem::path tasks_dir_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::optional<Cache> cache_;
  mutable std::mutex order_mutex_;
  std::mutex write_mutex_;  // the store lock of create and update
  mutable std::atomic<bool> hardened_{false};
  mutable std::atomic<std::uint64_t> scans_{0};
};

// ---- the task statistics index ----

struct TaskStatsEntry {
  unsigned __int128 modified = 0;  // task.json mtime in ns since the epoch; 0 before it
  std::uint64_t file_bytes = 0;
  std::uint64_t preview_bytes = 0;
  ExecutionMode execution_mode = ExecutionMode::async;
  bool truncated = false;
};

inline constexpr std::size_t kTaskStatsLimit = 800;

struct TaskStatsFolder {
  std::optional<std::pair<unsigned __int128, std::uint64_t>> signature;  // folder mtime ns, size
  std::uint64_t generation = 0;
  std::shared_ptr<std::map<std::string, TaskStatsEntry>> snapshot;
};

// The process-wide registry of per-folder snapshots (built by the analytics layer).
struct TaskStatsRegistry {
  std::mutex mutex;
  std::map<std::string, TaskStatsFolder> folders;  // by canonical tasks folder path
};
TaskStatsRegistry& task_stats_registry();

unsigned __int128 unix_nanos_of(std::filesystem::file_time_type time);
// After a write of `record_path`: bumps the folder's generation and refreshes the written
// task's summary in an existing snapshot (at most kTaskStatsLimit entries). Never fails.
void update_task_stats_on_write(const std::filesystem::path& data_root, const std::filesystem::path& record_path,
                                const TaskRecord& record);

}  // namespace vq::tasks
