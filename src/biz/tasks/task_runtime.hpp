#pragma once
// The task runtime: takes up the tasks a previous daemon left (re-runs them, or fails those
// that cannot survive a restart), then schedules every due task onto a short-lived worker that
// performs one step through the task's executor, stores it, enforces the deadline, publishes
// "task.updated" and hands finished tasks to delivery, which writes the result into the origin
// session and starts a continuation turn there once. At most 4 steps run at a time and at
// most one worker per task.
//
//   auto runtime = TaskRuntime::create(store, options);
//   auto loop = rt::spawn(start_task_runtime(runtime, shutdown));  // recovery, then scheduling
//   runtime->schedule_task_now(id);                                 // after storing a new task
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "infra/task_records/task_records.hpp"
#include "infra/task_records/task_store.hpp"

namespace vq {
class EventPublisher;
}
namespace vq::session {
class SessionRepository;
}

namespace vq::tasks {

// One step's outcome: Running (TaskProgress), Completed, Failed or Unknown.
using TaskStep = TaskOutcome;

// Runs the tasks of one kind. Each operation gets a copy of the record and answers a step, or
// throws vq::Error whose text is the executor's failure.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual std::string executor_id() const = 0;
  // The canonical tool ids whose calls become tasks of this executor.
  virtual std::vector<std::string> tool_ids() const = 0;
  // The first step; the only operation that may launch or submit work.
  virtual rt::Task<TaskStep> start(TaskRecord record) = 0;
  virtual rt::Task<TaskStep> poll(TaskRecord record) = 0;
  virtual rt::Task<TaskStep> on_deadline(TaskRecord record) = 0;
  // A task found "starting" (its first step was interrupted); must not launch again.
  virtual rt::Task<TaskStep> resume(TaskRecord record) = 0;
};

// What the turn starter needs to continue a session after a task event.
struct TaskTurnStart {
  std::string session_id;
  std::optional<std::string> text_provider;
  std::optional<std::string> text_model;
  std::optional<std::string> space_id;
  std::optional<std::string> team_id;
  std::string workspace_root;
  std::optional<std::string> shared_root;
  std::string event_id;
  std::string turn_id;  // "turn-task-" + event id
};

struct TaskRuntimeOptions {
  // In wiring order; a later executor with the same id replaces an earlier one in the registry.
  std::vector<std::shared_ptr<TaskExecutor>> executors;
  std::uint64_t poll_interval_ms = 5000;
  std::shared_ptr<EventPublisher> events;
  std::shared_ptr<session::SessionRepository> sessions;
  // Whether the session has a turn running.
  std::function<bool(const std::string&)> active_turn_check;
  // Starts the continuation turn; throws vq::Error ("[PERMANENT] ..." is never retried).
  std::function<rt::Task<void>(TaskTurnStart)> turn_starter;
  // Usage analytics of a task that reached completed or failed.
  std::function<void(const TaskRecord&)> record_finished;
  // Unix ms; the system clock when unset.
  std::function<std::int64_t()> clock;
};

// The poll interval of the root settings: `mediaPollIntervalMs` when an unsigned integer of at
// least 1000, else 5000.
std::uint64_t task_poll_interval_ms(const nlohmann::json& root_settings);

// Saturating; see the polling-deadline rule (30 minutes without update for an unknown task).
bool is_task_poll_deadline_expired(const TaskRecord& record, std::int64_t now);
// The step applied to the record (apply_task_outcome), nextPollUnixMs for unfinished results,
// and the spill of a finished asynchronous result.
void apply_task_step(TaskRecord& record, const TaskStep& step, std::int64_t now, std::uint64_t poll_interval_ms,
                     const std::filesystem::path& data_dir);

class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  static std::shared_ptr<TaskRuntime> create(std::shared_ptr<TaskStore> store, TaskRuntimeOptions options);

  void schedule_task_at(std::string task_id, std::int64_t due_unix_ms);
  void schedule_task_now(std::string task_id);

  const std::shared_ptr<TaskStore>& store() const noexcept { return store_; }
  const std::vector<std::shared_ptr<TaskExecutor>>& executors() const noexcept { return options_.executors; }
  std::shared_ptr<TaskExecutor> executor(const std::string& executor_id) const;
  std::uint64_t poll_interval_ms() const noexcept { return options_.poll_interval_ms; }
  std::int64_t now() const;
  void publish_task_updated(const TaskRecord& record) const;
  void publish(std::string_view name, const nlohmann::json& payload) const;
  const TaskRuntimeOptions& options() const noexcept { return options_; }

  // Scheduler internals, shared with the loop and the workers.
  std::vector<std::string> take_due(std::int64_t now);
  std::optional<std::int64_t> earliest_due();
  // True when the caller should spawn a worker; false when the id is running (a rerun is noted).
  bool claim(const std::string& task_id);
  // Ends the worker's claim; true when a dispatch arrived meanwhile.
  bool release(const std::string& task_id);
  const rt::Notify& wake() const noexcept { return wake_; }
  const rt::Semaphore& permits() const noexcept { return permits_; }

 private:
  TaskRuntime(std::shared_ptr<TaskStore> store, TaskRuntimeOptions options);

  std::shared_ptr<TaskStore> store_;
  TaskRuntimeOptions options_;
  std::map<std::string, std::shared_ptr<TaskExecutor>> registry_;
  std::mutex due_mutex_;
  std::map<std::int64_t, std::multiset<std::string>> due_;
  rt::Notify wake_;
  std::mutex running_mutex_;
  std::set<std::string> running_;
  std::set<std::string> rerun_;
  rt::Semaphore permits_{4};
};

// Recovery, then the scheduler loop until `shutdown` fires. Spawned workers are not cancelled.
rt::Task<void> start_task_runtime(std::shared_ptr<TaskRuntime> runtime, rt::CancellationToken shutdown);
// One step of one task.
rt::Task<void> run_task_worker(std::shared_ptr<TaskRuntime> runtime, std::string task_id);
// One delivery attempt of a task that reached unknown, completed or failed.
rt::Task<void> wake_task_origin_session(std::shared_ptr<TaskRuntime> runtime, TaskRecord record);

}  // namespace vq::tasks
