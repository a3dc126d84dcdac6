#include "biz/tasks/task_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "biz/tasks/task_submitter.hpp"
#include "biz/tool/media/media_tools.hpp"
#include "common/error.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/tool/tool_limits.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "infra/task_records/task_files.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tasks {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Steps per operation, played in order; an empty queue answers Completed("done"). "hang" never
// answers, "error" throws.
class ScriptedExecutor final : public TaskExecutor {
 public:
  std::string executor_id() const override { return "scripted"; }
  std::vector<std::string> tool_ids() const override {
    return {"@acme:job", "@velquine.core:image.generate", "@velquine.core:audio.generate",
            "@velquine.core:video.generate"};
  }

  void script(std::string op, std::string what) {
    std::lock_guard lock(mu_);
    scripts_[op].push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  rt::Task<TaskStep> start(TaskRecord r) override { return run("start", std::move(r)); }
  rt::Task<TaskStep> poll(TaskRecord r) override { return run("poll", std::move(r)); }
  rt::Task<TaskStep> on_deadline(TaskRecord r) override { return run("deadline", std::move(r)); }
  rt::Task<TaskStep> resume(TaskRecord r) override { return run("resume", std::move(r)); }

 private:
  rt::Task<TaskStep> run(std::string op, TaskRecord r) {
    std::string what = "complete";
    {
      std::lock_guard lock(mu_);
      calls_.push_back(op + ":" + r.task_id);
      auto& q = scripts_[op];
      if (!q.empty()) {
        what = q.front();
        q.pop_front();
      }
    }
    if (what == "hang") co_await rt::sleep(1h);
    if (what == "error") throw Error("executor broke");
    if (what == "running") co_return TaskProgress{json{{"step", op}}, json{{"pct", 50}}};
    if (what == "unknown") co_return TaskUnknown{{"SUBMISSION_UNKNOWN", "unproven"}, std::nullopt};
    if (what == "fail") co_return TaskFailed{{"BOOM", "it broke"}, std::nullopt};
    co_return TaskCompleted{TaskResult{"done " + r.task_id, {}}};
  }
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> scripts_;
  std::vector<std::string> calls_;
};

class Events final : public EventPublisher {
 public:
  void publish(DaemonEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<json> named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.event == name) out.push_back(json::parse(e.payloadJson));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<DaemonEvent> events_;
};

class TaskRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { session_id_ = rt_->block_on(sessions_->create_session("t", std::nullopt)).id; }
  void TearDown() override {
    stop();
    rt_->shutdown();
  }

  TaskRuntimeOptions options() {
    TaskRuntimeOptions o;
    o.executors = {exec_};
    o.poll_interval_ms = 20;
    o.events = events_;
    o.sessions = sessions_;
    o.active_turn_check = [this](const std::string&) { return busy_.load(); };
    o.turn_starter = [this](TaskTurnStart start) -> rt::Task<void> {
      std::lock_guard lock(mu_);
      starts_.push_back(start);
      if (start_error_) throw Error(*start_error_);
      co_return;
    };
    return o;
  }

  void start(TaskRuntimeOptions o) {
    runtime_ = TaskRuntime::create(store_, std::move(o));
    token_ = rt::CancellationToken();
    auto spawn = [](std::shared_ptr<TaskRuntime> r, rt::CancellationToken t) -> rt::Task<rt::JoinHandle<void>> {
      co_return rt::spawn(start_task_runtime(std::move(r), std::move(t)));
    };
    loop_ = rt_->block_on(spawn(runtime_, token_));
  }
  void start() { start(options()); }
  void stop() {
    if (!loop_.valid()) return;
    token_.cancel();
    rt_->block_on(loop_.join());
    loop_ = {};
  }

  TaskRecord task(std::string id, TaskStatus status, bool from_session = true) {
    TaskRecord r;
    r.task_id = std::move(id);
    r.tool_id = "@acme:job";
    r.executor_id = "scripted";
    r.status = status;
    r.created_at_unix_ms = r.updated_at_unix_ms = unix_ms_now();
    r.deadline_unix_ms = unix_ms_now() + 600'000;
    r.next_poll_unix_ms = r.created_at_unix_ms;
    if (from_session)
      r.origin = TaskOrigin{"session", session_id_, json{{"workspaceRoot", dir_.path().string()}, {"toolCallId", "c1"}}};
    return r;
  }
  static std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void put(const TaskRecord& r) { store_->write(task_record_path(dir_.path(), r.task_id), r); }
  TaskRecord get(const std::string& id) { return *store_->get(id); }

  // Waits (at most 10 s) until the record satisfies `pred`.
  TaskRecord wait_for(const std::string& id, const std::function<bool(const TaskRecord&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto r = store_->get(id);
      if (r && pred(*r)) return *r;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "timed out waiting for " << id;
        return r.value_or(TaskRecord{});
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  static bool delivered(const TaskRecord& r) { return r.delivery && r.delivery->state != DeliveryState::pending; }

  std::vector<session::StoredSessionMessage> messages() {
    return rt_->block_on(sessions_->list_session_messages(session_id_));
  }
  std::vector<TaskTurnStart> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<TaskStore> store_ = std::make_shared<TaskStore>(dir_.path());
  std::shared_ptr<ScriptedExecutor> exec_ = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<TaskRuntime> runtime_;
  rt::CancellationToken token_;
  rt::JoinHandle<void> loop_;
  std::string session_id_;
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::vector<TaskTurnStart> starts_;
  std::optional<std::string> start_error_;
};

TEST_F(TaskRuntimeTest, SubmittedTaskRunsToTheEndAndWakesItsSessionOnce) {
  exec_->script("start", "running");
  start();
  auto limits = std::make_shared<ToolLimits>();
  TaskToolSubmitter submitter(runtime_, limits);
  TaskSubmission req{"@acme:job", "space-1", task("x", TaskStatus::queued).origin, json{{"n", 1}}};
  const TaskSubmitted sub = rt_->block_on(submitter.submit(req));
  EXPECT_EQ(sub.status, "queued");

  const TaskRecord done = wait_for(sub.task_id, delivered);
  EXPECT_EQ(done.status, TaskStatus::completed);
  EXPECT_EQ(done.delivery->state, DeliveryState::accepted);
  EXPECT_EQ(done.delivery->turn_id, "turn-task-task-event-" + sub.task_id);
  ASSERT_TRUE(done.output);
  EXPECT_EQ(done.output->text, "done " + sub.task_id);
  EXPECT_EQ(exec_->calls(), (std::vector<std::string>{"start:" + sub.task_id, "poll:" + sub.task_id}));

  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].id, "task-event-" + sub.task_id);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content.rfind("任务 " + sub.task_id + " 已完成。\n\n", 0), 0u);
  const auto results = events_->named("task.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["turnId"], "turn-task-task-event-" + sub.task_id);
  EXPECT_EQ(results[0]["toolCallId"], "c1");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].workspace_root, dir_.path().string());
  std::vector<std::string> statuses;
  for (const auto& v : events_->named("task.updated")) statuses.push_back(v["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "starting", "running", "completed"}));
}

TEST_F(TaskRuntimeTest, RecoveryAfterRestart) {
  const std::int64_t now = unix_ms_now();
  TaskRecord queued = task("queued", TaskStatus::queued);
  TaskRecord starting = task("starting", TaskStatus::starting);
  TaskRecord running = task("running", TaskStatus::running);
  running.next_poll_unix_ms = now + 300;
  TaskRecord live = task("live", TaskStatus::running);
  live.executor_id = "shell.live";
  TaskRecord live_done = task("live-done", TaskStatus::completed);
  live_done.executor_id = "shell.live";
  TaskRecord pending = task("pending", TaskStatus::completed);
  pending.result = TaskResult{"r", {}};
  ensure_task_delivery(pending);
  TaskRecord accepted = pending;
  accepted.task_id = "accepted";
  accepted.delivery = TaskDelivery{"task-event-accepted", DeliveryState::accepted, std::nullopt, std::nullopt};
  TaskRecord stale = task("stale", TaskStatus::unknown);
  stale.updated_at_unix_ms = now - 1'800'001;
  TaskRecord sync = task("sync", TaskStatus::queued);
  sync.execution_mode = ExecutionMode::sync;
  for (const auto& r : {queued, starting, running, live, live_done, pending, accepted, stale, sync}) put(r);

  start();
  EXPECT_EQ(wait_for("queued", delivered).status, TaskStatus::completed);
  EXPECT_EQ(wait_for("starting", delivered).status, TaskStatus::completed);
  const TaskRecord polled = wait_for("running", delivered);
  EXPECT_GE(*polled.finished_at_unix_ms, now + 300);  // not before its next poll
  EXPECT_EQ(wait_for("pending", delivered).delivery->state, DeliveryState::accepted);
  const TaskRecord failed_live = wait_for("live", [](const TaskRecord& r) { return is_terminal(r.status); });
  EXPECT_EQ(failed_live.error, (TaskError{"DAEMON_RESTARTED", "Shell session ended when the daemon restarted"}));
  const TaskRecord expired = wait_for("stale", delivered);
  EXPECT_EQ(expired.status, TaskStatus::failed);
  EXPECT_EQ(expired.error->message, "[DEADLINE_EXCEEDED] task polling deadline expired");
  stop();

  const auto calls = exec_->calls();
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(has("start:queued"));
  EXPECT_TRUE(has("resume:starting"));
  EXPECT_FALSE(has("start:starting"));  // an interrupted start is resumed, never launched again
  EXPECT_TRUE(has("poll:running"));
  EXPECT_FALSE(has("start:sync") || has("poll:sync"));
  EXPECT_EQ(get("sync").status, TaskStatus::queued);
  EXPECT_EQ(get("live-done"), live_done);
  EXPECT_EQ(get("accepted"), accepted);
  // Only the pending delivery and the recovered tasks woke the session; nothing twice.
  std::map<std::string, int> per_event;
  for (const auto& s : starts()) ++per_event[s.event_id];
  for (const auto& [event, n] : per_event) EXPECT_EQ(n, 1) << event;
  EXPECT_EQ(per_event.count("task-event-accepted"), 0u);
}

TEST_F(TaskRuntimeTest, NoSecondWakeAfterACrashBetweenMessageAndAcceptance) {
  // A crash after the message: the retry appends nothing and publishes nothing, but starts the turn.
  TaskRecord half = task("half", TaskStatus::completed);
  half.result = TaskResult{"r", {}};
  ensure_task_delivery(half);
  put(half);
  session::StoredSessionMessage msg;
  msg.id = "task-event-half";
  msg.session_id = session_id_;
  msg.role = "system";
  msg.content = "earlier";
  rt_->block_on(sessions_->append_message(msg));
  // A crash after the turn started: the turn exists, so the session is not woken again.
  TaskRecord woken = half;
  woken.task_id = "woken";
  woken.delivery->event_id = "task-event-woken";
  put(woken);
  msg.id = "task-event-woken";
  rt_->block_on(sessions_->append_message(msg));
  rt_->block_on(sessions_->create_turn(
      session::TurnRecord{"turn-task-task-event-woken", session_id_, "completed", 1, std::nullopt, std::nullopt}));

  start();
  EXPECT_EQ(wait_for("half", delivered).delivery->turn_id, "turn-task-task-event-half");
  EXPECT_EQ(wait_for("woken", delivered).delivery->turn_id, "turn-task-task-event-woken");
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_TRUE(events_->named("task.result").empty());
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].event_id, "task-event-half");
}

TEST_F(TaskRuntimeTest, DeliveryOutcomes) {
  // No session origin: accepted without a message or a turn.
  TaskRecord loose = task("loose", TaskStatus::failed, false);
  ensure_task_delivery(loose);
  put(loose);
  // No workspace root: a continuation-failed message and a failed delivery.
  TaskRecord rootless = task("rootless", TaskStatus::failed);
  rootless.origin->context = json::object();
  ensure_task_delivery(rootless);
  put(rootless);
  start();
  const TaskRecord a = wait_for("loose", delivered);
  EXPECT_EQ(a.delivery->state, DeliveryState::accepted);
  EXPECT_EQ(a.delivery->turn_id, std::nullopt);
  const TaskRecord b = wait_for("rootless", delivered);
  EXPECT_EQ(b.delivery->state, DeliveryState::failed);
  EXPECT_EQ(b.delivery->error, "[PERMANENT] task origin has no workspace root");
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].content, "任务 rootless 失败：\n\n需要完整结果时使用 taskId 调用 @velquine.core:task.read。"
                             "展示资源时直接使用 artifacts[].uri，不要用 path 拼 file:// 或其他本地链接。");
  EXPECT_EQ(msgs[1].id, "task-event-rootless-continuation-failed");
  EXPECT_TRUE(starts().empty());
}

TEST_F(TaskRuntimeTest, BusySessionsAndTransientWakeErrorsDefer) {
  busy_ = true;
  start_error_ = "[CONFLICT] session is busy; event turn remains queued";
  TaskRecord done = task("done", TaskStatus::completed);
  ensure_task_delivery(done);
  put(done);
  start();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(messages().empty());  // nothing written while the session is busy
  busy_ = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (starts().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(get("done").delivery->state, DeliveryState::pending);
  {
    std::lock_guard lock(mu_);
    start_error_.reset();
  }
  EXPECT_EQ(wait_for("done", delivered).delivery->state, DeliveryState::accepted);
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(events_->named("task.result").size(), 1u);
}

TEST_F(TaskRuntimeTest, DeadlinesAndExecutorErrors) {
  TaskRecord late = task("late", TaskStatus::queued);
  late.deadline_unix_ms = 0;  // 0 counts as passed for a worker
  put(late);
  exec_->script("start", "error");
  TaskRecord flaky = task("flaky", TaskStatus::queued);
  put(flaky);
  exec_->script("poll", "hang");
  exec_->script("deadline", "running");
  TaskRecord slow = task("slow", TaskStatus::running);
  slow.deadline_unix_ms = unix_ms_now() + 200;
  put(slow);
  start();
  const TaskRecord a = wait_for("late", delivered);
  EXPECT_EQ(a.error, (TaskError{"DEADLINE_EXCEEDED", "task exceeded configured deadline"}));
  EXPECT_EQ(wait_for("flaky", delivered).status, TaskStatus::completed);  // retried after the error
  const TaskRecord c = wait_for("slow", delivered);
  EXPECT_EQ(c.status, TaskStatus::failed);  // unknown past its deadline becomes failed
  EXPECT_EQ(c.error->message, "[DEADLINE_EXCEEDED] task polling deadline expired");
  const auto calls = exec_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start:late"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start:flaky"), 1);  // the retry resumes
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume:flaky"), 1);
}

TEST(TaskPollDeadline, Rule) {
  TaskRecord r;
  const struct {
    TaskStatus status;
    std::int64_t deadline, updated, now;
    bool expired;
  } cases[] = {
      {TaskStatus::completed, 1, 0, 100, false},      {TaskStatus::running, 50, 0, 51, true},
      {TaskStatus::running, 50, 0, 50, false},        {TaskStatus::running, 0, 0, 10'000'000, false},
      {TaskStatus::unknown, 0, 0, 1'800'001, true},   {TaskStatus::unknown, 0, 0, 1'800'000, false},
      {TaskStatus::unknown, 5'000'000, 0, 1'800'001, true},
  };
  for (const auto& c : cases) {
    r.status = c.status;
    r.deadline_unix_ms = c.deadline;
    r.updated_at_unix_ms = c.updated;
    EXPECT_EQ(is_task_poll_deadline_expired(r, c.now), c.expired) << c.now;
  }
  EXPECT_EQ(task_poll_interval_ms(json::parse(R"({"mediaPollIntervalMs":999})")), 5000u);
  EXPECT_EQ(task_poll_interval_ms(json::parse(R"({"mediaPollIntervalMs":1000})")), 1000u);
  EXPECT_EQ(task_poll_interval_ms(json::parse(R"({"mediaPollIntervalMs":1500.5})")), 5000u);
}

TEST_F(TaskRuntimeTest, SubmissionRules) {
  runtime_ = TaskRuntime::create(store_, options());
  auto limits = std::make_shared<ToolLimits>();
  limits->tools["@acme:job"] = 0;
  TaskToolSubmitter submitter(runtime_, limits);
  EXPECT_EQ(test::error_of([&] { rt_->block_on(submitter.submit({"@acme:other", "s", std::nullopt, nullptr})); }),
            "[INVALID_ARGUMENT] tool @acme:other does not support asynchronous execution");
  EXPECT_TRUE(store_->list().empty());
  const auto a = rt_->block_on(submitter.submit({"@acme:job", "s", std::nullopt, nullptr}));
  const auto b = rt_->block_on(submitter.submit({"@acme:job", "s", std::nullopt, nullptr}));
  EXPECT_NE(a.task_id, b.task_id);
  const TaskRecord r = get(a.task_id);
  EXPECT_EQ(r.execution_mode, ExecutionMode::async);
  EXPECT_EQ(r.deadline_unix_ms, r.created_at_unix_ms + 1);  // a timeout of 0 still gives 1 ms
  EXPECT_EQ(canonical_task_tool_id("@velquine/core/shell.run"), "@velquine.core:shell");
  EXPECT_EQ(task_time_limit_key("@velquine.core:shell"), "@velquine.core:shell.run");
  EXPECT_EQ(task_time_limit_key("@velquine.core:video.generate"), std::nullopt);
  EXPECT_EQ(task_time_limit_key("@velquine.core:music.generate"), "@velquine.core:media.task");
}

// The media tools submit through the daemon's slot, whose tool limits (core/tools.json) set
// each media task's deadline.
TEST_F(TaskRuntimeTest, MediaSubmissionsTakeTheirDeadlineFromTheToolLimits) {
  runtime_ = TaskRuntime::create(store_, options());
  auto limits = std::make_shared<ToolLimits>();
  limits->default_timeout_ms = 45000;
  limits->tools["@velquine.core:media.task"] = 7000;
  auto slot = std::make_shared<media::MediaTaskSubmitSlot>();
  slot->set(runtime_, limits);
  const media::MediaTaskSubmit submit = media::MediaTaskSubmitSlot::submit_through(slot);
  struct Case {
    std::string tool;
    std::int64_t budget;
  };
  const std::vector<Case> cases = {
      {"@velquine.core:image.generate", 7000},
      {"@velquine.core:audio.generate", 7000},
      {"@velquine.core:video.generate", 0},  // no limit: the largest deadline there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const TaskSubmitted sub = rt_->block_on(submit(TaskSubmission{c.tool, "s", std::nullopt, json::object()}));
    const TaskRecord r = get(sub.task_id);
    if (c.budget == 0) EXPECT_EQ(r.deadline_unix_ms, std::numeric_limits<std::int64_t>::max());
    else EXPECT_EQ(r.deadline_unix_ms - r.created_at_unix_ms, c.budget);
  }
  // Without its own entry the media task takes the configured default.
  limits->tools.clear();
  const TaskSubmitted plain =
      rt_->block_on(submit(TaskSubmission{"@velquine.core:image.generate", "s", std::nullopt, json::object()}));
  const TaskRecord r = get(plain.task_id);
  EXPECT_EQ(r.deadline_unix_ms - r.created_at_unix_ms, 45000);
}

}  // namespace
}  // namespace vq::tasks
