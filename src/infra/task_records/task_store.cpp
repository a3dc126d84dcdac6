#include "infra/task_records/task_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tasks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velquined_infra::task_store";

bool newer_first(const SharedTaskRecord& a, const SharedTaskRecord& b) {
  if (a->created_at_unix_ms != b->created_at_unix_ms) return a->created_at_unix_ms > b->created_at_unix_ms;
  return a->task_id < b->task_id;
}

}  // namespace

std::optional<TasksDirFingerprint> tasks_dir_fingerprint(const stdfs::path& tasks_dir) {
  struct stat st {};
  if (::lstat(tasks_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error("failed to inspect " + tasks_dir.string() + ": " +
                os_error_text(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("task path is not a directory: " + tasks_dir.string());
  TasksDirFingerprint fp;
  fp.device = static_cast<std::int64_t>(st.st_dev);
  fp.inode = st.st_ino;
  fp.links = st.st_nlink;
  fp.ctime_sec = st.st_ctim.tv_sec;
  fp.ctime_nsec = st.st_ctim.tv_nsec;
  if (st.st_mtim.tv_sec >= 0) fp.mtime = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return fp;
}

void index_task_record(TaskIndex& index, SharedTaskRecord record) {
  const std::string& id = record->task_id;
  auto session = is_terminal(record->status) ? std::nullopt : origin_session_id(*record);
  if (session) index.session_tasks[id] = std::move(*session);
  else index.session_tasks.erase(id);
  index.records[id] = std::move(record);
}

TaskStore::TaskStore(stdfs::path data_root) : data_root_(std::move(data_root)), tasks_dir_(tasks_dir(data_root_)) {}

void TaskStore::harden() {
  if (hardened_.exchange(true)) return;
  try {
    harden_task_folder_tree(tasks_dir_);
  } catch (...) {
    hardened_ = false;
    throw;
  }
}

std::pair<TaskIndex, std::optional<TasksDirFingerprint>> TaskStore::scan() const {
  const_cast<TaskStore*>(this)->harden();
  ++scans_;
  auto fp = tasks_dir_fingerprint(tasks_dir_);
  TaskIndex index;
  if (!fp) return {std::move(index), fp};
  std::error_code ec;
  stdfs::directory_iterator it(tasks_dir_, ec);
  if (ec) throw Error("failed to read " + tasks_dir_.string() + ": " + os_error_text(ec));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec) throw Error("failed to read task entry: " + os_error_text(type_ec));
    if (!stdfs::is_directory(st)) continue;
    const stdfs::path record_path = it->path() / "task.json";
    try {
      if (auto record = read_task_record(record_path))
        index_task_record(index, std::make_shared<const TaskRecord>(std::move(*record)));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "task record could not be read", {{"path", record_path.string()}, {"error", e.what()}});
    }
  }
  if (ec) throw Error("failed to read task entry: " + os_error_text(ec));
  return {std::move(index), fp};
}

void TaskStore::with_fresh_cache(const std::function<void(const Cache&)>& use) const {
  const auto current = tasks_dir_fingerprint(tasks_dir_);
  {
    std::shared_lock read(cache_mutex_);
    if (cache_ && cache_->fingerprint == current) {
      use(*cache_);
      return;
    }
  }
  // A shared_mutex cannot be downgraded: the caller that rebuilt the index reads it under the
  // write lock instead, before any other caller can start a rescan.
  std::unique_lock write(cache_mutex_);
  const auto again = tasks_dir_fingerprint(tasks_dir_);
  if (!cache_ || !(cache_->fingerprint == again)) {
    auto [index, fp] = scan();
    cache_ = Cache{std::move(index), fp, nullptr};
  }
  use(*cache_);
}

std::vector<SharedTaskRecord> TaskStore::list() const {
  std::shared_ptr<const std::vector<SharedTaskRecord>> ordered;
  with_fresh_cache([&](const Cache& cache) {
    std::lock_guard order(order_mutex_);
    if (!cache.ordered) {
      auto sorted = std::make_shared<std::vector<SharedTaskRecord>>();
      sorted->reserve(cache.index.records.size());
      for (const auto& [id, record] : cache.index.records) sorted->push_back(record);
      std::stable_sort(sorted->begin(), sorted->end(), newer_first);
      const_cast<Cache&>(cache).ordered = std::move(sorted);
    }
    ordered = cache.ordered;
  });
  return *ordered;
}

std::vector<TaskRecord> TaskStore::list_records() const {
  std::vector<TaskRecord> out;
  for (const auto& r : list()) out.push_back(*r);
  return out;
}

std::optional<TaskRecord> TaskStore::get(std::string_view task_id) const {
  validate_task_id(task_id);
  std::optional<TaskRecord> found;
  with_fresh_cache([&](const Cache& cache) {
    const auto it = cache.index.records.find(std::string(task_id));
    if (it != cache.index.records.end()) found = *it->second;
  });
  // Not indexed: a task whose record is there but cannot be read fails with the reader's
  // message rather than passing for one that does not exist.
  if (!found) found = read_task_record(task_record_path(data_root_, task_id));
  return found;
}

std::map<std::string, std::string> TaskStore::session_tasks() const {
  std::map<std::string, std::string> out;
  with_fresh_cache([&](const Cache& cache) { out = cache.index.session_tasks; });
  return out;
}

void TaskStore::write(const stdfs::path& record_path, const TaskRecord& record) {
  prepare_task_record_dirs(record_path);
  std::string text;
  try {
    text = encode_task_record(record);
  } catch (const std::exception& e) {
    throw Error("failed to encode " + record_path.string() + ": " + e.what());
  }
  write_task_file_atomically(record_path, text);
  {
    std::unique_lock lock(cache_mutex_);
    if (cache_) {
      index_task_record(cache_->index, std::make_shared<const TaskRecord>(record));
      {
        std::lock_guard order(order_mutex_);
        cache_->ordered.reset();
      }
      try {
        cache_->fingerprint = tasks_dir_fingerprint(tasks_dir_);
      } catch (const std::exception&) {
        // A changed marker no real folder has: the next listing scans again.
        cache_->fingerprint = TasksDirFingerprint{-1, 0, 0, 0, 0, std::nullopt};
      }
    }
  }
  update_task_stats_on_write(data_root_, record_path, record);
}

void TaskStore::create(const TaskRecord& record) {
  const stdfs::path path = task_record_path(data_root_, record.task_id);
  std::lock_guard lock(write_mutex_);
  if (read_task_record(path)) fail("ALREADY_EXISTS", "task " + record.task_id + " already exists");
  write(path, record);
}

TaskRecord TaskStore::update(std::string_view task_id, const std::function<void(TaskRecord&)>& mutate) {
  const stdfs::path path = task_record_path(data_root_, task_id);
  std::lock_guard lock(write_mutex_);
  auto current = read_task_record(path);
  if (!current) fail("NOT_FOUND", "task " + std::string(task_id) + " does not exist");
  TaskRecord next = *current;
  mutate(next);
  if (next.task_id != current->task_id) fail("INVALID_ARGUMENT", "task id is immutable");
  validate_task_id(next.task_id);
  write(path, next);
  return next;
}

// ---- statistics ----

TaskStatsRegistry& task_stats_registry() {
  static TaskStatsRegistry registry;
  return registry;
}

unsigned __int128 unix_nanos_of(stdfs::file_time_type time) {
  const auto since = stdfs::file_time_type::clock::to_sys(time).time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

void update_task_stats_on_write(const stdfs::path& data_root, const stdfs::path& record_path,
                                const TaskRecord& record) {
  std::error_code ec;
  const stdfs::path folder = tasks_dir(data_root);
  stdfs::path key = stdfs::canonical(folder, ec);
  if (ec) key = folder;
  auto& registry = task_stats_registry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.folders.find(key.string());
  if (it == registry.folders.end()) return;
  TaskStatsFolder& entry = it->second;
  ++entry.generation;
  if (!entry.snapshot) return;
  std::error_code meta_ec;
  const auto size = stdfs::file_size(record_path, meta_ec);
  const auto mtime = meta_ec ? stdfs::file_time_type{} : stdfs::last_write_time(record_path, meta_ec);
  if (meta_ec) {
    entry.signature.reset();
    return;
  }
  TaskStatsEntry stats;
  stats.modified = unix_nanos_of(mtime);
  stats.file_bytes = size;
  stats.preview_bytes = record.output ? record.output->byte_count : 0;
  stats.execution_mode = record.execution_mode;
  stats.truncated = record.output && record.output->truncated;
  // Readers keep the snapshot they took; change a private copy.
  if (entry.snapshot.use_count() > 1)
    entry.snapshot = std::make_shared<std::map<std::string, TaskStatsEntry>>(*entry.snapshot);
  auto& snapshot = *entry.snapshot;
  snapshot[record.task_id] = stats;
  if (snapshot.size() > kTaskStatsLimit) {
    auto last = snapshot.begin();
    for (auto i = snapshot.begin(); i != snapshot.end(); ++i) {
      if (i->second.modified < last->second.modified ||
          (i->second.modified == last->second.modified && i->first > last->first))
        last = i;
    }
    snapshot.erase(last);
  }
}

}  // namespace vq::tasks
