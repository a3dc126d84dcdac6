#include "biz/tasks/task_runtime.hpp"

#include <algorithm>
#include <limits>

#include "biz/tasks/task_view.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/fs/layout.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tasks {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "velquined_biz::task_runtime";
constexpr std::string_view kVideoTool = "@velquine.core:video.generate";
constexpr std::int64_t kUnknownStaleMs = 1'800'000;
constexpr auto kIdleWait = 30s;
constexpr auto kDeadlineStepLimit = 15s;

std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (b > static_cast<std::uint64_t>(max) || a > max - static_cast<std::int64_t>(b)) return max;
  return a + static_cast<std::int64_t>(b);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool is_settled(TaskStatus s) { return s == TaskStatus::unknown || is_terminal(s); }

void fail_record(TaskRecord& r, std::string code, std::string message, std::int64_t now) {
  if (is_terminal(r.status)) return;
  r.status = TaskStatus::failed;
  r.error = TaskError{std::move(code), std::move(message)};
  r.result.reset();
  r.finished_at_unix_ms = now;
  ensure_task_delivery(r);
  r.updated_at_unix_ms = now;
}

// The store's work runs on the blocking pool; parameters by value.
rt::Task<std::optional<TaskRecord>> read_record(std::shared_ptr<TaskRuntime> self, std::string id) {
  auto job = [store = self->store(), id] { return store->get(id); };
  std::optional<TaskRecord> out;
  try {
    out = co_await rt::spawn_blocking(std::move(job));
  } catch (const Error&) {
  }
  co_return out;
}

rt::Task<TaskRecord> update_record(std::shared_ptr<TaskRuntime> self, std::string id,
                                   std::function<void(TaskRecord&)> mutate) {
  auto job = [store = self->store(), id, mutate = std::move(mutate)] { return store->update(id, mutate); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Hands an ended task to usage analytics (file and database work: on the blocking pool), before
// its end is announced, so a dashboard read prompted by the announcement already counts it.
rt::Task<void> record_finished(std::shared_ptr<TaskRuntime> self, TaskRecord r) {
  if (!is_terminal(r.status) || !self->options().record_finished) co_return;
  auto job = [self, r = std::move(r)] {
    try {
      self->options().record_finished(r);
    } catch (const std::exception&) {
    }
  };
  co_await rt::spawn_blocking(std::move(job));
}

// Fails a task whose polling deadline expired; true when stored. A failed read or write is the
// caller's to act on (every caller only goes on after success), so it is not logged here.
rt::Task<bool> check_task_poll_deadline(std::shared_ptr<TaskRuntime> self, std::string id) {
  const std::int64_t now = self->now();
  std::function<void(TaskRecord&)> fail = [now](TaskRecord& r) {
    fail_record(r, "DEADLINE_EXCEEDED", "[DEADLINE_EXCEEDED] task polling deadline expired", now);
  };
  std::optional<TaskRecord> stored;
  try {
    stored = co_await update_record(self, id, std::move(fail));
  } catch (const std::exception&) {
  }
  if (!stored) co_return false;
  auto recording = record_finished(self, *stored);
  co_await std::move(recording);
  self->publish_task_updated(*stored);
  co_return true;
}

rt::Task<void> fail_and_deliver(std::shared_ptr<TaskRuntime> self, std::string id) {
  const bool failed = co_await check_task_poll_deadline(self, id);
  if (!failed) co_return;
  auto again = co_await read_record(self, id);
  if (again) co_await wake_task_origin_session(self, std::move(*again));
}

// Stores a step and follows it up: publish, analytics, delivery or the next poll.
rt::Task<void> store_step(std::shared_ptr<TaskRuntime> self, std::string id, TaskStep step, bool deadline_step,
                          std::int64_t deadline) {
  const std::int64_t now = self->now();
  std::function<void(TaskRecord&)> apply = [step, now, poll = self->poll_interval_ms(),
                                            root = self->store()->data_root()](TaskRecord& r) {
    apply_task_step(r, step, now, poll, root);
  };
  std::optional<TaskRecord> stored;
  try {
    stored = co_await update_record(self, id, std::move(apply));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "task step could not be stored", {{"error", e.what()}, {"task_id", id}});
  }
  if (!stored) co_return;
  // An unknown result past the deadline is failed next; only that end is recorded.
  const bool expiring = deadline_step && stored->status == TaskStatus::unknown && deadline > 0 && deadline < now;
  if (!expiring) {
    auto recording = record_finished(self, *stored);
    co_await std::move(recording);
  }
  self->publish_task_updated(*stored);
  if (expiring) {
    co_await fail_and_deliver(self, id);
    co_return;
  }
  if (is_settled(stored->status)) {
    co_await wake_task_origin_session(self, std::move(*stored));
    co_return;
  }
  if (!deadline_step) self->schedule_task_at(id, stored->next_poll_unix_ms);
}

// The deadline step of a starting or running task.
rt::Task<void> expire_task(std::shared_ptr<TaskRuntime> self, TaskRecord record, std::shared_ptr<TaskExecutor> exec) {
  std::optional<TaskStep> got;
  std::optional<std::string> failure;
  try {
    auto running = exec->on_deadline(record);
    got = co_await rt::timeout(kDeadlineStepLimit, std::move(running));
    if (!got) failure.emplace();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  TaskStep step;
  const std::optional<json> checkpoint = record.checkpoint;
  if (!got) {
    const std::string message = failure->empty() ? "task expired and cleanup did not finish in time"
                                                 : "task expired and cleanup failed: " + *failure;
    step = TaskUnknown{{"DEADLINE_EXCEEDED", message}, checkpoint};
  } else if (const auto* running = std::get_if<TaskProgress>(&*got)) {
    step = TaskUnknown{{"DEADLINE_EXCEEDED", "task deadline reached while still running"}, running->checkpoint};
  } else {
    step = std::move(*got);
  }
  co_await store_step(self, record.task_id, std::move(step), true, record.deadline_unix_ms);
}

rt::Task<void> worker_step(std::shared_ptr<TaskRuntime> self, std::string id) {
  auto rec = co_await read_record(self, id);
  if (!rec) co_return;
  std::int64_t now = self->now();
  if (is_task_poll_deadline_expired(*rec, now)) {
    co_await fail_and_deliver(self, id);
    co_return;
  }
  if (is_settled(rec->status)) {
    co_await wake_task_origin_session(self, std::move(*rec));
    co_return;
  }
  auto exec = self->executor(rec->executor_id);
  if (!exec) {
    log::error(kLogTarget, "task executor is not registered", {{"task_id", id}, {"executor_id", rec->executor_id}});
    co_return;
  }
  const bool unlimited = rec->tool_id == kVideoTool;
  if (!unlimited && rec->deadline_unix_ms < now) {
    if (rec->status != TaskStatus::queued) {
      co_await expire_task(self, std::move(*rec), exec);
      co_return;
    }
    std::function<void(TaskRecord&)> fail = [now](TaskRecord& r) {
      fail_record(r, "DEADLINE_EXCEEDED", "task exceeded configured deadline", now);
    };
    std::optional<TaskRecord> stored;
    try {
      stored = co_await update_record(self, id, std::move(fail));
    } catch (const std::exception&) {
      // The worker ends and the record stays as it was.
    }
    if (!stored) co_return;
    auto recording = record_finished(self, *stored);
    co_await std::move(recording);
    self->publish_task_updated(*stored);
    co_await wake_task_origin_session(self, std::move(*stored));
    co_return;
  }
  const auto limit = std::chrono::milliseconds(std::max<std::int64_t>(1, saturating_sub(rec->deadline_unix_ms, now)));

  TaskRecord current = *rec;
  if (current.status == TaskStatus::queued) {
    std::function<void(TaskRecord&)> enter = [now](TaskRecord& r) {
      if (r.status != TaskStatus::queued) throw Error("not-queued");
      r.status = TaskStatus::starting;
      r.started_at_unix_ms = now;
      r.error.reset();
      r.updated_at_unix_ms = now;
    };
    std::optional<TaskRecord> started;
    try {
      started = co_await update_record(self, id, std::move(enter));
    } catch (const std::exception& e) {
      if (std::string_view(e.what()) != "not-queued")
        log::warn(kLogTarget, "task could not enter starting", {{"error", e.what()}, {"task_id", id}});
    }
    if (!started) co_return;
    self->publish_task_updated(*started);
    current = std::move(*started);
  }

  std::optional<TaskStep> step;
  std::optional<std::string> failure;
  bool timed_out = false;
  try {
    rt::Task<TaskStep> op = current.status == TaskStatus::starting
                                ? (rec->status == TaskStatus::queued ? exec->start(current) : exec->resume(current))
                                : exec->poll(current);
    if (unlimited) {
      step = co_await std::move(op);
    } else {
      step = co_await rt::timeout(limit, std::move(op));
      timed_out = !step;
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (timed_out) {
    auto latest = co_await read_record(self, id);
    if (latest) co_await expire_task(self, std::move(*latest), exec);
    co_return;
  }
  if (failure) {
    log::warn(kLogTarget, "task executor call failed", {{"error", *failure}, {"task_id", id}});
    auto still = co_await read_record(self, id);
    if (still) self->schedule_task_at(id, saturating_add(self->now(), self->poll_interval_ms()));
    co_return;
  }
  co_await store_step(self, id, std::move(*step), false, current.deadline_unix_ms);
}

// ---- delivery ----

std::optional<std::string> context_text(const TaskRecord& r, const char* key) {
  if (!r.origin || !r.origin->context.is_object()) return std::nullopt;
  const auto it = r.origin->context.find(key);
  if (it == r.origin->context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

rt::Task<void> settle_delivery(std::shared_ptr<TaskRuntime> self, std::string id,
                               std::function<void(TaskRecord&)> mutate) {
  try {
    co_await update_record(self, std::move(id), std::move(mutate));
  } catch (const std::exception&) {
    // A later worker run sees the delivery as it is on disk.
  }
}

// The session store replaces a message of the same id instead of refusing it; an earlier
// attempt's message is found first so that a retry stores and announces nothing again.
rt::Task<bool> append_system_message(std::shared_ptr<session::SessionRepository> sessions,
                                     session::StoredSessionMessage message) {
  auto listing = sessions->list_session_messages(message.session_id);
  const auto existing = co_await std::move(listing);
  for (const auto& m : existing)
    if (m.id == message.id) co_return false;
  co_await sessions->append_message(std::move(message));
  co_return true;
}

}  // namespace

std::uint64_t task_poll_interval_ms(const json& root_settings) {
  constexpr std::uint64_t kDefault = 5000;
  if (!root_settings.is_object()) return kDefault;
  const auto it = root_settings.find("mediaPollIntervalMs");
  if (it == root_settings.end() || !it->is_number_unsigned()) return kDefault;
  const auto v = it->get<std::uint64_t>();
  return v >= 1000 ? v : kDefault;
}

bool is_task_poll_deadline_expired(const TaskRecord& r, std::int64_t now) {
  if (is_terminal(r.status)) return false;
  const bool stale = r.status == TaskStatus::unknown && saturating_sub(now, r.updated_at_unix_ms) > kUnknownStaleMs;
  if (r.deadline_unix_ms > 0) return now > r.deadline_unix_ms || stale;
  return stale;
}

void apply_task_step(TaskRecord& r, const TaskStep& step, std::int64_t now, std::uint64_t poll_interval_ms,
                     const std::filesystem::path& data_dir) {
  apply_task_outcome(r, step, now);
  if (r.status == TaskStatus::queued || r.status == TaskStatus::starting || r.status == TaskStatus::running) {
    r.next_poll_unix_ms = saturating_add(now, poll_interval_ms);
    r.updated_at_unix_ms = now;
  }
  if (!is_terminal(r.status)) return;
  try {
    spill_task_output(data_dir, r);
  } catch (const std::exception& e) {
    // The outcome matters more than its spill: store it whole.
    log::warn(kLogTarget, "task output could not be spilled", {{"error", e.what()}, {"task_id", r.task_id}});
  }
}

TaskRuntime::TaskRuntime(std::shared_ptr<TaskStore> store, TaskRuntimeOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  for (const auto& exec : options_.executors) registry_[exec->executor_id()] = exec;
}

std::shared_ptr<TaskRuntime> TaskRuntime::create(std::shared_ptr<TaskStore> store, TaskRuntimeOptions options) {
  return std::shared_ptr<TaskRuntime>(new TaskRuntime(std::move(store), std::move(options)));
}

std::shared_ptr<TaskExecutor> TaskRuntime::executor(const std::string& executor_id) const {
  const auto it = registry_.find(executor_id);
  return it == registry_.end() ? nullptr : it->second;
}

std::int64_t TaskRuntime::now() const { return options_.clock ? options_.clock() : unix_ms(); }

void TaskRuntime::publish(std::string_view name, const json& payload) const {
  if (!options_.events) return;
  try {
    options_.events->publish(new_daemon_event(name, payload));
  } catch (const std::exception&) {
  }
}

void TaskRuntime::publish_task_updated(const TaskRecord& record) const { publish("task.updated", task_view_json(record)); }

void TaskRuntime::schedule_task_at(std::string task_id, std::int64_t due) {
  {
    std::lock_guard lock(due_mutex_);
    due_[due].insert(std::move(task_id));
  }
  wake_.notify_one();
}

void TaskRuntime::schedule_task_now(std::string task_id) { schedule_task_at(std::move(task_id), now()); }

std::vector<std::string> TaskRuntime::take_due(std::int64_t now) {
  std::vector<std::string> ids;
  std::lock_guard lock(due_mutex_);
  while (!due_.empty() && due_.begin()->first <= now) {
    for (const auto& id : due_.begin()->second) ids.push_back(id);
    due_.erase(due_.begin());
  }
  return ids;
}

std::optional<std::int64_t> TaskRuntime::earliest_due() {
  std::lock_guard lock(due_mutex_);
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

bool TaskRuntime::claim(const std::string& task_id) {
  std::lock_guard lock(running_mutex_);
  if (running_.count(task_id)) {
    rerun_.insert(task_id);
    return false;
  }
  running_.insert(task_id);
  return true;
}

bool TaskRuntime::release(const std::string& task_id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(task_id);
  return rerun_.erase(task_id) > 0;
}

rt::Task<void> run_task_worker(std::shared_ptr<TaskRuntime> self, std::string task_id) {
  rt::SemaphorePermit permit = co_await self->permits().acquire();
  std::optional<std::string> fault;
  try {
    co_await worker_step(self, task_id);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) log::error(kLogTarget, "task worker failed", {{"error", *fault}, {"task_id", task_id}});
  if (self->release(task_id)) self->schedule_task_now(task_id);
  permit.release();
}

namespace {

rt::Task<void> recover_tasks(std::shared_ptr<TaskRuntime> self) {
  auto job = [store = self->store()] { return store->list_records(); };
  std::vector<TaskRecord> records;
  try {
    records = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "task recovery failed", {{"error", e.what()}});
  }
  for (auto& r : records) {
    const std::int64_t now = self->now();
    if (r.executor_id == "shell.live") {
      if (is_terminal(r.status)) continue;
      std::function<void(TaskRecord&)> end = [now](TaskRecord& x) {
        if (is_terminal(x.status)) return;
        x.status = TaskStatus::failed;
        x.finished_at_unix_ms = now;
        x.updated_at_unix_ms = now;
        x.error = TaskError{"DAEMON_RESTARTED", "Shell session ended when the daemon restarted"};
      };
      std::optional<TaskRecord> stored;
      try {
        stored = co_await update_record(self, r.task_id, std::move(end));
      } catch (const std::exception&) {
      }
      if (stored) self->publish_task_updated(*stored);
      continue;
    }
    if (r.execution_mode != ExecutionMode::async) continue;
    if (is_task_poll_deadline_expired(r, now)) {
      if (co_await check_task_poll_deadline(self, r.task_id)) self->schedule_task_now(r.task_id);
    } else if (r.status == TaskStatus::queued) {
      self->schedule_task_now(r.task_id);
    } else if (r.status == TaskStatus::starting || r.status == TaskStatus::running) {
      self->schedule_task_at(r.task_id, std::max(r.next_poll_unix_ms, now));
    } else if (r.delivery && r.delivery->state == DeliveryState::pending) {
      self->schedule_task_now(r.task_id);
    }
  }
  self->wake().notify_one();
}

rt::Task<void> notify_on_shutdown(std::shared_ptr<TaskRuntime> self, rt::CancellationToken shutdown) {
  co_await shutdown.cancelled();
  self->wake().notify_one();
}

}  // namespace

rt::Task<void> start_task_runtime(std::shared_ptr<TaskRuntime> self, rt::CancellationToken shutdown) {
  if (shutdown.is_cancelled()) co_return;
  co_await recover_tasks(self);
  auto watcher = rt::spawn(notify_on_shutdown(self, shutdown));
  while (!shutdown.is_cancelled()) {
    std::chrono::milliseconds wait = kIdleWait;
    if (const auto due = self->earliest_due()) {
      const std::int64_t now = self->now();
      wait = std::chrono::milliseconds(*due > now ? *due - now : 1);
    }
    auto woken = self->wake().notified();
    co_await rt::timeout(wait, std::move(woken));
    if (shutdown.is_cancelled()) break;
    for (auto& id : self->take_due(self->now())) {
      if (self->claim(id)) rt::spawn(run_task_worker(self, id));
    }
  }
  watcher.abort();
}

rt::Task<void> wake_task_origin_session(std::shared_ptr<TaskRuntime> self, TaskRecord record) {
  if (record.delivery && record.delivery->state != DeliveryState::pending) co_return;
  const std::string id = record.task_id;
  std::int64_t now = self->now();
  if (!record.origin || record.origin->kind != "session") {
    std::function<void(TaskRecord&)> accept = [now](TaskRecord& r) { accept_task_delivery(r, std::nullopt, now); };
    co_await settle_delivery(self, id, std::move(accept));
    co_return;
  }
  const std::string session_id = record.origin->id;
  const auto& opts = self->options();
  if (opts.active_turn_check && opts.active_turn_check(session_id)) {
    self->schedule_task_at(id, saturating_add(now, self->poll_interval_ms()));
    co_return;
  }
  const std::string event_id = record.delivery ? record.delivery->event_id : task_event_id(id);
  const std::string turn_id = "turn-task-" + event_id;

  std::optional<std::string> store_error;
  bool newly_stored = false;
  if (opts.sessions) {
    session::StoredSessionMessage message;
    message.id = event_id;
    message.session_id = session_id;
    message.role = "system";
    message.content = task_result_message(record);
    message.metadata_json = task_result_body(record, event_id).dump();
    message.created_at_unix_ms = now;
    try {
      newly_stored = co_await append_system_message(opts.sessions, std::move(message));
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (text.find("UNIQUE") == std::string::npos && text.find("already") == std::string::npos) store_error = text;
    }
  } else {
    store_error = "[UNAVAILABLE] session store is not running";
  }
  if (store_error) {
    log::warn(kLogTarget, "task result store deferred", {{"error", *store_error}, {"task_id", id}});
    self->schedule_task_at(id, saturating_add(self->now(), self->poll_interval_ms()));
    co_return;
  }
  if (newly_stored) {
    json body = task_result_body(record, event_id);
    const auto origin_turn = context_text(record, "originTurnId");
    body["eventId"] = event_id;
    body["sessionId"] = session_id;
    body["turnId"] = origin_turn ? *origin_turn : turn_id;
    body["originTurnId"] = origin_turn ? json(*origin_turn) : json(nullptr);
    self->publish("task.result", body);
  } else {
    // A previous attempt got as far as the turn: the session was woken already, never twice.
    std::optional<session::TurnRecord> started;
    try {
      auto lookup = opts.sessions->get_turn(session_id, turn_id);
      started = co_await std::move(lookup);
    } catch (const std::exception&) {
    }
    if (started) {
      std::function<void(TaskRecord&)> accept = [turn_id, now](TaskRecord& r) { accept_task_delivery(r, turn_id, now); };
      co_await settle_delivery(self, id, std::move(accept));
      co_return;
    }
  }

  std::optional<std::string> failure;
  if (!opts.turn_starter) {
    failure = "[UNAVAILABLE] task session wake is not configured";
  } else if (const auto root = context_text(record, "workspaceRoot"); !root) {
    failure = "[PERMANENT] task origin has no workspace root";
  } else {
    TaskTurnStart start;
    start.session_id = session_id;
    start.text_provider = context_text(record, "textProvider");
    start.text_model = context_text(record, "textModel");
    if (auto space = context_text(record, "spaceId"); space && !layout::is_team_scope_id(*space)) start.space_id = space;
    if (auto team = context_text(record, "teamId"); team && layout::is_team_scope_id(*team)) start.team_id = team;
    start.workspace_root = *root;
    start.shared_root = context_text(record, "sharedRoot");
    start.event_id = event_id;
    start.turn_id = turn_id;
    try {
      auto starting = opts.turn_starter(std::move(start));
      co_await std::move(starting);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
  }
  now = self->now();
  if (!failure) {
    std::function<void(TaskRecord&)> accept = [turn_id, now](TaskRecord& r) { accept_task_delivery(r, turn_id, now); };
    co_await settle_delivery(self, id, std::move(accept));
    co_return;
  }
  if (failure->find("[PERMANENT]") == std::string::npos) {
    log::warn(kLogTarget, "task session wake deferred", {{"error", *failure}, {"task_id", id}});
    self->schedule_task_at(id, saturating_add(now, self->poll_interval_ms()));
    co_return;
  }
  if (opts.sessions) {
    session::StoredSessionMessage message;
    message.id = event_id + "-continuation-failed";
    message.session_id = session_id;
    message.role = "system";
    message.content = "任务 " + id + " 已结束，但原会话续接失败：" + *failure;
    message.metadata_json = json{{"kind", "event"},          {"source", "task"},
                                 {"systemKind", "task"},     {"eventType", "task.result"},
                                 {"eventId", message.id},    {"taskId", id},
                                 {"taskStatus", "continuation_failed"}, {"error", *failure}}
                                .dump();
    message.created_at_unix_ms = now;
    try {
      co_await append_system_message(opts.sessions, std::move(message));
    } catch (const std::exception&) {
    }
  }
  std::function<void(TaskRecord&)> give_up = [error = *failure, now](TaskRecord& r) {
    if (!r.delivery) throw Error("[CONFLICT] task has no delivery to fail");
    r.delivery->state = DeliveryState::failed;
    r.delivery->error = error;
    r.updated_at_unix_ms = now;
  };
  co_await settle_delivery(self, id, std::move(give_up));
}

}  // namespace vq::tasks
