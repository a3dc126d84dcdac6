// Latencies of a session's hand-overs with an in-process model: from the end of a model call to
// the next call that carries a steer sent meanwhile (the step boundary stores the partial
// answer and the steer), and from a turn's "turn_completed" to the "turn_started" of the queued
// turn that the queue continuation launches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "../../tests/support/fake_chat_model.hpp"
#include "../../tests/support/scratch_dir.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;

// Remembers when each (event, turn) was first published.
class TimedEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lock(mu_);
    const auto key = event.event + "/" + event.turn_id.value_or("");
    at_.try_emplace(key, Clock::now());
    ++count_[event.event];
    cv_.notify_all();
  }
  void wait_for(const std::string& name, std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_[name] >= count; });
  }
  void wait_for_turn(const std::string& name, const std::string& turn_id) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return at_.contains(name + "/" + turn_id); });
  }
  Clock::time_point at(const std::string& name, const std::string& turn_id) {
    std::lock_guard lock(mu_);
    return at_[name + "/" + turn_id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> at_;
  std::map<std::string, std::size_t> count_;
};

// Notes when each model call starts.
class TimedModel final : public ChatModel {
 public:
  explicit TimedModel(std::shared_ptr<test::ScriptedModel> inner) : inner_(std::move(inner)) {}
  rt::Task<ModelResult<ModelStream>> start(ModelRequest request) override {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(Clock::now());
    }
    co_return co_await inner_->start(std::move(request));
  }
  Clock::time_point start_at(std::size_t i) {
    std::lock_guard lock(mu_);
    return starts_.at(i);
  }
  std::size_t starts() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }

 private:
  std::shared_ptr<test::ScriptedModel> inner_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

class TimedFactory final : public model::ModelFactory {
 public:
  std::shared_ptr<test::ScriptedModel> scripts = std::make_shared<test::ScriptedModel>();
  std::shared_ptr<TimedModel> model = std::make_shared<TimedModel>(scripts);
  rt::Task<model::ChatModelResult> resolve_text_model(std::optional<std::string>, std::string) override {
    co_return std::shared_ptr<ChatModel>(model);
  }
  rt::Task<model::ChatModelResult> resolve_text_model_with(std::optional<std::string>, std::string,
                                                           std::optional<std::string>) override {
    co_return std::shared_ptr<ChatModel>(model);
  }
};

struct Bench {
  test::ScratchDir dir;
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create({.worker_threads = 2});
  session::SessionDbLocation location{dir.path().string(), std::nullopt};
  std::shared_ptr<session::SqliteSessionRepository> sessions = std::make_shared<session::SqliteSessionRepository>(location);
  std::shared_ptr<session::SqliteDraftStore> drafts =
      std::make_shared<session::SqliteDraftStore>(dir.path().string(), location);
  std::shared_ptr<session::SqliteSessionQueue> queue = std::make_shared<session::SqliteSessionQueue>(location);
  std::shared_ptr<TimedEvents> events = std::make_shared<TimedEvents>();
  std::shared_ptr<TimedFactory> factory = std::make_shared<TimedFactory>();
  std::shared_ptr<chat::TurnRuntime> chat;

  Bench() {
    chat::TurnRuntimeOptions options;
    options.data_dir = dir.path();
    options.queue = queue;
    chat = std::make_shared<chat::TurnRuntime>(sessions, drafts, factory, events, options);
  }
  ~Bench() { rt->shutdown(); }

  // A new session with a turn whose first model call is held open; its id and the release.
  std::pair<std::string, std::string> start_held(std::shared_ptr<test::Release> release) {
    const std::string session = rt->block_on(sessions->create_session("bench", std::nullopt)).id;
    factory->scripts->add(test::Script{std::nullopt, {test::model_text("part")}, false, release, {}});
    const std::string turn = rt->block_on(chat->start_chat_turn(chat::ChatTurnStart{session, "hi", {}, {}, {}}));
    events->wait_for_turn("text_delta", turn);
    return {session, turn};
  }
};

void BM_SteerToModelAtStepBoundary(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    auto release = std::make_shared<test::Release>();
    auto [session, turn] = b.start_held(release);
    b.factory->scripts->add({test::model_text("done")});
    chat::SteerRequest steer;
    steer.session_id = session;
    steer.text = "steer";
    b.rt->block_on(b.chat->steer_active_turn(std::move(steer)));
    const std::size_t before = b.factory->model->starts();
    const auto released = Clock::now();
    release->release();
    while (b.factory->model->starts() <= before) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(b.factory->model->start_at(before) - released).count());
    b.events->wait_for_turn("chat_stream_done", turn);
  }
}
BENCHMARK(BM_SteerToModelAtStepBoundary)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_QueueHandOver(benchmark::State& state) {
  Bench b;
  std::size_t ends = 0;
  for (auto _ : state) {
    auto release = std::make_shared<test::Release>();
    auto [session, turn] = b.start_held(release);
    session::QueueEnqueueRequest q;
    q.session_id = session;
    q.project_id = "default";
    q.content = "queued";
    b.queue->enqueue(q);
    b.factory->scripts->add({test::model_text("queued answer")});
    release->release();
    ends += 2;
    b.events->wait_for("turn_completed", ends);
    // The queued turn is the session's second: find its start through the completed one.
    const auto completed = b.events->at("turn_completed", turn);
    Clock::time_point next_started{};
    for (const auto& m : b.rt->block_on(b.sessions->list_session_messages(session)))
      if (m.role == "user" && m.content == "queued" && m.turn_id) next_started = b.events->at("turn_started", *m.turn_id);
    state.SetIterationTime(std::chrono::duration<double>(next_started - completed).count());
  }
}
BENCHMARK(BM_QueueHandOver)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
