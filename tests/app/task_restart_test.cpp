// A task submitted by a tool in a turn survives a hard stop of its daemon: the next daemon
// resumes it, delivers its result into the origin session and wakes that session with one
// continuation turn; a third start-up wakes nobody again. Each "daemon" is a fresh set of
// stores, chat runtime and task runtime over one data directory, on a runtime of its own that
// is torn down without any orderly stop (the running step is simply lost, as with kill -9).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/task_callbacks.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "biz/tasks/task_runtime.hpp"
#include "biz/tasks/task_submitter.hpp"
#include "biz/tasks/task_tools.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/tool/tool_limits.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "infra/task_records/task_files.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Model replies in order, shared by every daemon generation.
class ScriptedModel final : public ChatModel {
 public:
  void add(std::vector<ModelStreamItem> items) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(items));
  }
  std::size_t starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  rt::Task<ModelResult<ModelStream>> start(ModelRequest) override {
    std::vector<ModelStreamItem> items;
    {
      std::lock_guard lock(mu_);
      ++starts_;
      if (scripts_.empty()) co_return ModelError{"no script left", "UNAVAILABLE"};
      items = std::move(scripts_.front());
      scripts_.pop_front();
    }
    co_return ModelStream::of(std::move(items));
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<ModelStreamItem>> scripts_;
  std::size_t starts_ = 0;
};

class Factory final : public model::ModelFactory {
 public:
  explicit Factory(std::shared_ptr<ScriptedModel> m) : model_(std::move(m)) {}
  rt::Task<model::ChatModelResult> resolve_text_model(std::optional<std::string>, std::string) override {
    co_return std::shared_ptr<ChatModel>(model_);
  }
  rt::Task<model::ChatModelResult> resolve_text_model_with(std::optional<std::string>, std::string,
                                                           std::optional<std::string>) override {
    co_return std::shared_ptr<ChatModel>(model_);
  }

 private:
  std::shared_ptr<ScriptedModel> model_;
};

// The first daemon's executor never finishes its start; later ones finish on resume.
class JobExecutor final : public tasks::TaskExecutor {
 public:
  explicit JobExecutor(bool hang) : hang_(hang) {}
  std::string executor_id() const override { return "job"; }
  std::vector<std::string> tool_ids() const override { return {"@test:job"}; }
  rt::Task<tasks::TaskStep> start(tasks::TaskRecord) override {
    started = true;
    co_await rt::sleep(hang_ ? 1h : 0ms);
    co_return tasks::TaskProgress{json{{"pid", 1}}, std::nullopt};
  }
  rt::Task<tasks::TaskStep> resume(tasks::TaskRecord r) override {
    co_return tasks::TaskCompleted{tasks::TaskResult{"finished " + r.task_id, {}}};
  }
  rt::Task<tasks::TaskStep> poll(tasks::TaskRecord r) override { return resume(std::move(r)); }
  rt::Task<tasks::TaskStep> on_deadline(tasks::TaskRecord r) override { return resume(std::move(r)); }
  std::atomic<bool> started{false};

 private:
  bool hang_;
};

// "@test:submit": submits its arguments as a "@test:job" task from the calling session.
class SubmitTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  SubmitTool(std::shared_ptr<tasks::TaskToolSubmitter> submitter, tool::ToolCallContext context = {})
      : submitter_(std::move(submitter)), context_(std::move(context)) {}
  std::string_view name() const override { return "@test:submit"; }
  ToolDefinition definition() const override {
    return {"@test:submit", "Submit a job.", json{{"type", "object"}, {"properties", json::object()}}};
  }
  rt::Task<ToolOutput> execute(json arguments) const override {
    json ctx = {{"workspaceRoot", context_.workspace_root ? context_.workspace_root->string() : ""},
                {"originTurnId", context_.turn_id.value_or("")}};
    tasks::TaskSubmission req{"@test:job", "", tasks::TaskOrigin{"session", context_.session_id.value_or(""), ctx},
                              std::move(arguments)};
    const auto submitted = co_await submitter_->submit(std::move(req));
    co_return ToolOutput{std::nullopt, json{{"taskId", submitted.task_id}, {"status", submitted.status}}, true};
  }
  tool::SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    return std::make_shared<SubmitTool>(submitter_, context);
  }

 private:
  std::shared_ptr<tasks::TaskToolSubmitter> submitter_;
  tool::ToolCallContext context_;
};

class NullEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent) override {}
};

// One daemon generation over the data directory.
struct Daemon {
  Daemon(const std::filesystem::path& dir, std::shared_ptr<ScriptedModel> model, bool hang) {
    const session::SessionDbLocation where{dir.string(), std::nullopt};
    sessions = std::make_shared<session::SqliteSessionRepository>(where);
    auto drafts = std::make_shared<session::SqliteDraftStore>(dir.string(), where);
    store = std::make_shared<tasks::TaskStore>(dir);
    executor = std::make_shared<JobExecutor>(hang);
    auto events = std::make_shared<NullEvents>();

    chat::TurnRuntimeOptions chat_options;
    chat_options.data_dir = dir;
    chat_options.retry_delay_unit = 1ms;
    submitter_slot = std::make_shared<std::shared_ptr<tasks::TaskToolSubmitter>>();
    chat_options.tool_provider_factory = [submitter_slot = submitter_slot, store = store](const std::filesystem::path&,
                                                                         const std::optional<std::filesystem::path>&, const std::optional<std::string>&, const std::optional<std::string>&) {
      auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{},
                                                               std::make_shared<ToolLimits>(),
                                                               tool::ProviderToolHandles{}, nullptr);
      registry->register_dynamic_tool(std::make_shared<SubmitTool>(*submitter_slot));
      for (auto& t : tasks::TaskToolProvider(store).registry_tools()) registry->register_dynamic_tool(std::move(t));
      return registry;
    };
    chat = std::make_shared<chat::TurnRuntime>(sessions, drafts, std::make_shared<Factory>(model), events,
                                               std::move(chat_options));

    tasks::TaskRuntimeOptions options;
    options.executors = {executor};
    options.poll_interval_ms = 20;
    options.events = events;
    options.sessions = sessions;
    options.active_turn_check = [c = chat](const std::string& s) { return c->session_has_active_turn(s); };
    options.turn_starter = make_task_turn_starter(chat_task_turn_runtime(chat, sessions), dir);
    runtime = tasks::TaskRuntime::create(store, std::move(options));
    *submitter_slot = std::make_shared<tasks::TaskToolSubmitter>(runtime, std::make_shared<ToolLimits>());

    auto spawn = [](std::shared_ptr<tasks::TaskRuntime> r, rt::CancellationToken t) -> rt::Task<rt::JoinHandle<void>> {
      co_return rt::spawn(tasks::start_task_runtime(std::move(r), std::move(t)));
    };
    loop = rt->block_on(spawn(runtime, shutdown));
  }
  // The hard stop: every task of this daemon is dropped where it stands.
  void kill() {
    rt->shutdown();
    submitter_slot->reset();  // the test's tool closes a cycle chat -> tool -> runtime -> chat
  }

  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions;
  std::shared_ptr<tasks::TaskStore> store;
  std::shared_ptr<JobExecutor> executor;
  std::shared_ptr<chat::TurnRuntime> chat;
  std::shared_ptr<tasks::TaskRuntime> runtime;
  std::shared_ptr<std::shared_ptr<tasks::TaskToolSubmitter>> submitter_slot;
  rt::CancellationToken shutdown;
  rt::JoinHandle<void> loop;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(TaskRestart, TaskFromATurnFinishesAfterAHardStopAndWakesItsSessionOnce) {
  test::ScratchDir dir;
  auto model = std::make_shared<ScriptedModel>();
  model->add({ModelEvent{ModelToolCall{"call-1", "_at_test_colon_submit", R"({"n":1})"}}, ModelEvent::finish("tool_calls")});
  model->add({ModelEvent::content("submitted"), ModelEvent::finish("stop")});
  model->add({ModelEvent::content("continued after the task"), ModelEvent::finish("stop")});

  std::string session_id, task_id;
  {
    Daemon first(dir.path(), model, /*hang=*/true);
    session_id = first.rt->block_on(first.sessions->create_session("s", std::nullopt)).id;
    first.rt->block_on(first.chat->start_chat_turn(chat::ChatTurnStart{session_id, "run the job", {}, {}, {}}));
    ASSERT_TRUE(eventually([&] { return first.executor->started.load(); }));
    const auto listed = first.store->list();
    ASSERT_EQ(listed.size(), 1u);
    task_id = listed[0]->task_id;
    EXPECT_EQ(listed[0]->status, tasks::TaskStatus::starting);
    ASSERT_TRUE(eventually([&] { return !first.chat->session_has_active_turn(session_id); }));
    first.kill();
  }
  const std::string event_id = "task-event-" + task_id;
  const std::string woken_turn = "turn-task-" + event_id;
  {
    Daemon second(dir.path(), model, /*hang=*/false);
    ASSERT_TRUE(eventually([&] {
      auto r = second.store->get(task_id);
      return r && r->delivery && r->delivery->state == tasks::DeliveryState::accepted;
    }));
    const tasks::TaskRecord done = *second.store->get(task_id);
    EXPECT_EQ(done.status, tasks::TaskStatus::completed);
    EXPECT_EQ(done.delivery->turn_id, woken_turn);
    EXPECT_FALSE(second.executor->started.load());  // resumed, never launched twice
    ASSERT_TRUE(eventually([&] {
      auto turn = second.rt->block_on(second.sessions->get_turn(session_id, woken_turn));
      return turn && turn->status != "in_progress";
    }));
    // The woken turn's answer may be stored just after its status changes: wait for it.
    int results = 0;
    bool continued = false;
    eventually([&] {
      results = 0;
      continued = false;
      for (const auto& m : second.rt->block_on(second.sessions->list_session_messages(session_id))) {
        results += m.id == event_id ? 1 : 0;
        continued = continued || m.content.find("continued after the task") != std::string::npos;
      }
      return continued;
    });
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(continued);
    second.kill();
  }
  const std::size_t model_starts = model->starts();
  {
    Daemon third(dir.path(), model, /*hang=*/false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(model->starts(), model_starts);  // nobody is woken a second time
    EXPECT_EQ(third.store->get(task_id)->delivery->state, tasks::DeliveryState::accepted);
    third.kill();
  }
}

}  // namespace
}  // namespace vq::app
