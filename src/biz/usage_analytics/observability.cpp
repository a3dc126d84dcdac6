// The memory, execution and collaboration panels of the usage dashboard and their
// stale-while-revalidate cache.
#include "biz/usage_analytics/observability.hpp"

#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/runtime/background_thread.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_records.hpp"
#include "infra/task_records/task_store.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/team_db/automation_store.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace vq::analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::observability";
constexpr auto kFreshFor = std::chrono::seconds(10);  // "more than 9 whole seconds"
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::optional<FileStamp> file_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

// The sub-folders of `dir` by name (byte order); none when it cannot be listed.
std::vector<fs::path> sub_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

json default_memory_object() {
  return json{{"totalMemories", 0},         {"episodicCount", 0},        {"semanticCount", 0},
              {"proceduralCount", 0},       {"totalRecalls", 0},         {"recalledMemories", 0},
              {"neverRecalledMemories", 0}, {"recallCoverageRate", 0.0}, {"agentsWithMemory", 0}};
}

json memory_object(const fs::path& d) {
  try {
    json stats = json(agent_memory::memory_statistics(d));
    if (stats.is_object() && !stats.empty()) return stats;
  } catch (const std::exception& e) {
    log::debug(kTarget, "memory statistics unavailable", {{"error", e.what()}});
  }
  return default_memory_object();
}

// ---- execution: task records ----

std::string mode_text(tasks::ExecutionMode mode) {
  switch (mode) {
    case tasks::ExecutionMode::sync: return "sync";
    case tasks::ExecutionMode::async: return "async";
    default: return "interactive";
  }
}

struct TaskFile {
  std::string name;
  fs::path path;
  FileStamp stamp;
};

// The task.json files of the folder, newest first (ties by name), at most the snapshot limit.
std::vector<TaskFile> newest_task_files(const fs::path& tasks) {
  std::vector<TaskFile> files;
  for (const fs::path& folder : sub_folders(tasks)) {
    const std::string name = folder.filename().string();
    if (!is_valid_utf8(name)) continue;
    const fs::path record = folder / "task.json";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(record, ec))) continue;
    if (auto stamp = file_stamp(record)) files.push_back({name, record, *stamp});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const TaskFile& a, const TaskFile& b) { return a.stamp.mtime_ns > b.stamp.mtime_ns; });
  if (files.size() > tasks::kTaskStatsLimit) files.resize(tasks::kTaskStatsLimit);
  return files;
}

using TaskStatsSnapshot = std::shared_ptr<const std::map<std::string, tasks::TaskStatsEntry>>;

// The tasks folder's summaries from the process-wide statistics index: read again from the
// files only when the folder's signature changed (or was cleared); the task store keeps the
// snapshot current for every record it writes.
TaskStatsSnapshot build_task_stats_snapshot(const fs::path& tasks) {
  std::error_code ec;
  fs::path key = fs::canonical(tasks, ec);
  if (ec) key = tasks;
  std::optional<std::pair<unsigned __int128, std::uint64_t>> signature;
  if (const auto stamp = file_stamp(tasks))
    signature.emplace(stamp->mtime_ns < 0 ? 0 : static_cast<unsigned __int128>(stamp->mtime_ns),
                      static_cast<std::uint64_t>(stamp->length));
  auto& registry = tasks::task_stats_registry();
  std::uint64_t generation = 0;
  TaskStatsSnapshot previous;
  {
    std::lock_guard lock(registry.mutex);
    auto& entry = registry.folders[key.string()];
    if (entry.snapshot && entry.signature && entry.signature == signature) return entry.snapshot;
    generation = entry.generation;
    previous = entry.snapshot;
  }
  auto snapshot = std::make_shared<std::map<std::string, tasks::TaskStatsEntry>>();
  for (const TaskFile& f : newest_task_files(tasks)) {
    const unsigned __int128 modified = f.stamp.mtime_ns < 0 ? 0 : static_cast<unsigned __int128>(f.stamp.mtime_ns);
    const auto file_bytes = static_cast<std::uint64_t>(f.stamp.length);
    // A record whose task.json kept its time and length is taken from the last scan, not read again.
    if (previous) {
      if (const auto kept = previous->find(f.name);
          kept != previous->end() && kept->second.modified == modified && kept->second.file_bytes == file_bytes) {
        snapshot->emplace(f.name, kept->second);
        continue;
      }
    }
    try {
      const auto record = tasks::read_task_record(f.path);
      if (!record) continue;
      tasks::TaskStatsEntry stats;
      stats.modified = modified;
      stats.file_bytes = file_bytes;
      stats.preview_bytes = record->output ? record->output->byte_count : 0;
      stats.execution_mode = record->execution_mode;
      stats.truncated = record->output && record->output->truncated;
      // One summary per task folder: a copied folder keeps the task id of its original.
      snapshot->emplace(f.name, stats);
    } catch (const std::exception&) {
      // A record that cannot be read is not counted.
    }
  }
  std::lock_guard lock(registry.mutex);
  auto& entry = registry.folders[key.string()];
  entry.snapshot = snapshot;
  // A record written during the scan may be missing from it: the next read scans again.
  if (entry.generation == generation) {
    entry.signature = signature;
  } else {
    entry.signature.reset();
  }
  return snapshot;
}

json execution_object(const fs::path& d) {
  const TaskStatsSnapshot snapshot = build_task_stats_snapshot(d / "tasks");
  std::vector<tasks::TaskExecutionEntry> entries;
  entries.reserve(snapshot->size());
  for (const auto& [id, t] : *snapshot) entries.push_back({mode_text(t.execution_mode), t.preview_bytes, t.truncated});
  const tasks::TaskExecutionSummary sum = tasks::summarize_task_executions(entries);
  json out = vq::json::to_value(sum);
  out["truncationRate"] = sum.total_executions == 0
                              ? 0.0
                              : static_cast<double>(sum.truncated_count) / static_cast<double>(sum.total_executions);
  return out;
}

// ---- collaboration: teams ----

json collaboration_object(const fs::path& d) {
  std::uint64_t teams = 0, router = 0, worker = 0, connectors = 0, schedules = 0, events = 0, runs = 0;
  auto store = analytics_store_handle();
  for (const fs::path& folder : sub_folders(layout::teams_dir(d))) {
    ++teams;
    std::error_code ec;
    const bool has_team_json = fs::is_regular_file(folder / "team.json", ec);
    const std::string team_id = folder.filename().string();
    std::uint64_t main = 0;
    if (store && is_valid_utf8(team_id) && layout::is_team_scope_id(team_id)) {
      try {
        for (const auto& row : store->team_session_activity(d, team_id, true)) {
          if (row.role == "main") ++main;
          if (row.role == "topic") ++worker;
        }
      } catch (const std::exception& e) {
        log::warn(kTarget, "failed to read team sessions for analytics", {{"team_id", team_id}, {"error", e.what()}});
        main = 0;
      }
      try {
        const team_db::TeamAutomationCounts c = store->team_automation_counts(d, team_id);
        connectors = sat(connectors, c.connectors);
        schedules = sat(schedules, c.schedules);
        events = sat(events, c.events);
        runs = sat(runs, c.runs);
      } catch (const std::exception& e) {
        log::warn(kTarget, "failed to read team automation for analytics", {{"team_id", team_id}, {"error", e.what()}});
      }
    }
    router = sat(router, main > 0 ? main : (has_team_json ? 1 : 0));
  }
  return json{{"totalTeams", teams},
              {"totalChannels", sat(connectors, schedules)},
              {"scheduleChannelCount", schedules},
              {"channelMessageTotal", events},
              {"scheduleRunCount", runs},
              {"routerSessionCount", router},
              {"workerSessionCount", worker},
              {"totalTasks", 0},
              {"completedTasks", 0},
              {"activeTasks", 0},
              {"blockedTasks", 0},
              {"totalPlanItems", 0},
              {"completedPlanItems", 0},
              {"activePlanItems", 0},
              {"blockedPlanItems", 0},
              {"taskCompletionRate", 0.0},
              {"planCompletionRate", 0.0}};
}

// A fingerprint of every task.json's metadata: a record rewritten in place (a task finishing)
// does not touch its folder's stamp, so the folder stamp alone would miss it.
std::uint64_t task_files_version(const fs::path& tasks) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  for (const fs::path& folder : sub_folders(tasks)) {
    const std::string name = folder.filename().string();
    for (unsigned char c : name) mix(c);
    if (auto s = file_stamp(folder / "task.json")) {
      mix(static_cast<std::uint64_t>(s->mtime_ns));
      mix(static_cast<std::uint64_t>(s->length));
    }
  }
  return h;
}

}  // namespace

ObservabilityObjects compute_observability(const fs::path& d) {
  return {memory_object(d), execution_object(d), collaboration_object(d)};
}

ObservabilitySnapshot build_observability_snapshot(const fs::path& d) {
  ObservabilitySnapshot s;
  for (const fs::path& team : sub_folders(layout::teams_dir(d))) {
    const fs::path db = team / "team.db";
    s.teams.push_back(
        {team.filename().string(), {file_stamp(team / "team.json"), file_stamp(db), file_stamp(db.string() + "-wal")}});
  }
  for (const fs::path& agent : sub_folders(layout::agents_dir(d))) {
    s.agents.push_back({agent.filename().string(),
                        {file_stamp(agent / "session.db"), file_stamp(agent / "session.db-wal"),
                         file_stamp(agent / "memory.db"), file_stamp(agent / "memory.db-wal")}});
  }
  s.tasks = file_stamp(d / "tasks");
  s.task_version = task_files_version(d / "tasks");
  return s;
}

// ---- the cache ----

struct ObservabilityCache::State {
  fs::path data_dir;
  Clock clock;

  mutable std::mutex mutex;  // entry and freshness
  struct Entry {
    ObservabilitySnapshot snapshot;
    ObservabilityObjects objects;
    bool stale = false;
  };
  std::optional<Entry> entry;
  std::optional<std::chrono::steady_clock::time_point> fresh_at;

  // At most one computation at a time; the first reader waits for it.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool computing = false;

  std::atomic<bool> refresh_in_flight{false};
  std::atomic<std::uint64_t> refreshes{0};
  mutable std::mutex idle_mutex;
  mutable std::condition_variable idle_cv;

  std::optional<Entry> copy() const {
    std::lock_guard lock(mutex);
    return entry;
  }

  void store(ObservabilitySnapshot snapshot, ObservabilityObjects objects) {
    std::lock_guard lock(mutex);
    entry = Entry{std::move(snapshot), std::move(objects), false};
    fresh_at = clock();
  }

  // Takes the gate; false when an entry appeared while waiting (nothing to compute then).
  bool enter_gate(bool return_if_cached) {
    std::unique_lock lock(gate_mutex);
    for (;;) {
      if (return_if_cached && copy()) return false;
      if (!computing) break;
      gate_cv.wait(lock);
    }
    computing = true;
    return true;
  }
  void leave_gate() {
    {
      std::lock_guard lock(gate_mutex);
      computing = false;
    }
    gate_cv.notify_all();
  }

  void compute_and_store() {
    ObservabilitySnapshot snapshot = build_observability_snapshot(data_dir);
    ObservabilityObjects objects = compute_observability(data_dir);
    store(std::move(snapshot), std::move(objects));
  }

  static void refresh(std::shared_ptr<State> self, ObservabilitySnapshot cached, bool stale) {
    try {
      ObservabilitySnapshot now = build_observability_snapshot(self->data_dir);
      if (!stale && now == cached) {
        std::lock_guard lock(self->mutex);
        self->fresh_at = self->clock();
      } else {
        self->enter_gate(false);
        try {
          self->store(std::move(now), compute_observability(self->data_dir));
        } catch (...) {
          self->leave_gate();
          throw;
        }
        self->leave_gate();
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, "observability refresh failed", {{"error", e.what()}});
    }
    {
      std::lock_guard lock(self->idle_mutex);
      self->refresh_in_flight.store(false, std::memory_order_release);
    }
    self->idle_cv.notify_all();
  }
};

ObservabilityCache::ObservabilityCache(fs::path data_dir, Clock clock) : state_(std::make_shared<State>()) {
  state_->data_dir = std::move(data_dir);
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

ObservabilityObjects ObservabilityCache::get() {
  State& s = *state_;
  std::optional<State::Entry> cached;
  bool wanted = false;
  {
    std::lock_guard lock(s.mutex);
    cached = s.entry;
    if (cached) {
      const auto now = s.clock();
      const auto age = s.fresh_at && now > *s.fresh_at ? now - *s.fresh_at : std::chrono::steady_clock::duration{};
      wanted = !s.fresh_at || age >= kFreshFor || cached->stale;
    }
  }
  if (cached) {
    bool expected = false;
    if (wanted && s.refresh_in_flight.compare_exchange_strong(expected, true)) {
      s.refreshes.fetch_add(1);
      auto job = [state = state_, snapshot = cached->snapshot, stale = cached->stale] {
        State::refresh(state, snapshot, stale);
      };
      if (!rt::start_background_thread("velquine-obs-sw", std::move(job))) {
        s.refresh_in_flight.store(false, std::memory_order_release);
        log::warn(kTarget, "observability refresh thread could not start");
      }
    }
    return cached->objects;
  }
  if (s.enter_gate(true)) {
    try {
      s.compute_and_store();
    } catch (...) {
      s.leave_gate();
      throw;
    }
    s.leave_gate();
  }
  if (auto now = s.copy()) return now->objects;
  return compute_observability(s.data_dir);
}

void ObservabilityCache::mark_stale() {
  std::lock_guard lock(state_->mutex);
  state_->fresh_at.reset();
  if (state_->entry) state_->entry->stale = true;
}

std::uint64_t ObservabilityCache::refreshes_started() const { return state_->refreshes.load(); }

void ObservabilityCache::wait_idle() const {
  std::unique_lock lock(state_->idle_mutex);
  state_->idle_cv.wait(lock, [&] { return !state_->refresh_in_flight.load(std::memory_order_acquire); });
}

}  // namespace vq::analytics
