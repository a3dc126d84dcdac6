// A chat turn from start to end over a scripted model, the real session store, draft store and
// event bus: events in order, what is stored, conflicts, stops, failures and retries.
#include "biz/chat/turn_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "biz/compaction/context_model.hpp"
#include "biz/compaction_idle/idle_compaction.hpp"
#include "biz/model/prompts.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/fs/layout.hpp"
#include "infra/event_ordinals/ordinal_event_publisher.hpp"
#include "infra/sqlite/sqlite.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/fake_chat_model.hpp"
#include "support/scratch_dir.hpp"
#include "support/skill_listing.hpp"
#include "support/test_images.hpp"
#include "support/text_files.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::FakeModelFactory;
using test::Script;
using test::EventRecorder;
using FakeFactory = FakeModelFactory;
using Recorder = EventRecorder;

std::vector<std::string> names_of(const std::vector<DaemonEvent>& events, const std::string& turn_id) {
  return test::event_names(events, turn_id);
}

json payload_of(const std::vector<DaemonEvent>& events, const std::string& name) {
  for (const auto& e : events) {
    if (e.event == name) return json::parse(e.payloadJson);
  }
  return nullptr;
}

ModelStreamItem content(std::string t) { return ModelEvent::content(std::move(t)); }
ModelStreamItem thought(std::string t) { return ModelEvent::thought(std::move(t)); }

class TurnRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { session_id_ = rt_->block_on(sessions_->create_session("t", std::nullopt)).id; }
  void TearDown() override { rt_->shutdown(); }

  std::shared_ptr<TurnRuntime> runtime(TurnRuntimeOptions options = {}) {
    options.retry_delay_unit = 1ms;
    options.data_dir = dir_.path();
    return std::make_shared<TurnRuntime>(sessions_, drafts_, factory_, recorder_, options);
  }
  std::string start(const std::shared_ptr<TurnRuntime>& chat, std::string text = "hi") {
    return rt_->block_on(chat->start_chat_turn(ChatTurnStart{session_id_, std::move(text), {}, {}, {}}));
  }
  std::string start_error(const std::shared_ptr<TurnRuntime>& chat, std::string text = "hi") {
    try {
      start(chat, std::move(text));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::vector<session::StoredSessionMessage> messages() {
    return rt_->block_on(sessions_->list_session_messages(session_id_));
  }
  std::string status_of(const std::string& turn_id) {
    auto turn = rt_->block_on(sessions_->get_turn(session_id_, turn_id));
    return turn ? turn->status : "<none>";
  }
  json assistant_meta() {
    for (const auto& m : messages()) {
      if (m.role == "assistant") return json::parse(m.metadata_json.value_or("{}"));
    }
    return nullptr;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<session::SqliteDraftStore> drafts_ = std::make_shared<session::SqliteDraftStore>(
      dir_.path().string(), session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<EventBus> bus_ = new_daemon_event_bus();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(std::make_shared<OrdinalEventPublisher>(bus_));
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::string session_id_;
};

TEST_F(TurnRuntimeTest, CompletedTurnPublishesItsStagesAndStoresTheAnswer) {
  factory_->model->add(Script{std::nullopt,
                              {thought("hm"), content("Hel"), content("lo"), ModelEvent{ModelUsage{10, 5, 3, 2}},
                               ModelEvent::finish("stop")}});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  EXPECT_EQ(turn_id.rfind("turn-", 0), 0u);
  EXPECT_EQ(turn_id.size(), 21u);
  auto events = recorder_->wait_for("chat_stream_done");

  EXPECT_EQ(names_of(events, turn_id),
            (std::vector<std::string>{"turn_started", "chat_stream_start", "step_started", "thought_delta",
                                      "text_delta", "text_delta", "usage", "step_finished",
                                      "turn_completed", "chat_stream_done"}));
  const json six = {{"sessionId", session_id_}, {"turnId", turn_id}, {"threadId", session_id_},
                    {"runId", turn_id},         {"stepIndex", 0},    {"agentId", nullptr}};
  json started = six;
  started["memberId"] = nullptr;
  EXPECT_EQ(payload_of(events, "turn_started"), started);
  EXPECT_EQ(payload_of(events, "chat_stream_start")["messageId"], "msg-" + turn_id);
  json delta = six;
  delta["delta"] = "Hel";
  delta["textDelta"] = "Hel";
  EXPECT_EQ(payload_of(events, "text_delta"), delta);
  EXPECT_EQ(payload_of(events, "thought_delta")["thinkingDelta"], "hm");
  json usage = payload_of(events, "usage");
  EXPECT_EQ(usage["promptTokens"], 10);
  EXPECT_EQ(usage["cacheCreationTokens"], 2);
  json done = six;
  done["content"] = "Hello";
  EXPECT_EQ(payload_of(events, "chat_stream_done"), done);
  json completed = payload_of(events, "turn_completed");
  const json& generated = completed["completed"]["generatedMessages"][0];
  EXPECT_EQ(generated["content"], "Hello");
  EXPECT_EQ(generated["role"], "assistant");

  // The model saw the user's message; the store has it and the answer.
  ASSERT_EQ(factory_->model->requests().size(), 1u);
  EXPECT_EQ(factory_->model->requests()[0].messages.back().content, "hi");
  // Every model call carries the assembled system prompt and the output budget.
  const auto system = factory_->model->requests()[0].system_prompt;
  ASSERT_TRUE(system.has_value());
  EXPECT_TRUE(system->starts_with(model::builtin_prompt_text(model::PromptKind::OutputAndCitation)));
  EXPECT_EQ(factory_->model->requests()[0].max_tokens, 8192u);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, "hi");
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Hello");
  EXPECT_EQ(stored[1].id, generated["id"]);
  json meta = assistant_meta();
  EXPECT_EQ(meta["thought"], "hm");
  EXPECT_EQ(meta["finishReason"], "stop");
  EXPECT_EQ(meta["promptTokens"], 10);
  EXPECT_EQ(meta["completionTokens"], 5);
  EXPECT_EQ(meta["cacheUsage"]["cacheReadTokens"], 3);
  EXPECT_EQ(meta["cacheUsage"]["requestCount"], 1);
  EXPECT_EQ(meta["orderedParts"],
            json::parse(R"([{"type":"reasoning","text":"hm","partIndex":0},{"type":"text","text":"Hello","partIndex":1}])"));
  EXPECT_EQ(status_of(turn_id), "completed");
  EXPECT_FALSE(drafts_->get(session_id_).has_value());
  // The session's turn slot is let go just after the last event.
  for (int i = 0; i < 2000 && chat->session_has_active_turn(session_id_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
}

// What a turn's end hands on keeps the whole of a long reply however the end lets its own
// copies go: both end events, the stored message, the message the analytics take, and the
// idle job's size of a session whose model reported no prompt size (the history at the end).
TEST_F(TurnRuntimeTest, ALongReplyReachesEveryoneTheEndHandsItTo) {
  struct Sink final : session::ModelRequestUsageSink {
    void model_request_finished(session::FinishedModelRequest request) noexcept override {
      std::lock_guard lock(mu);
      taken.push_back(std::move(request));
    }
    std::mutex mu;
    std::vector<session::FinishedModelRequest> taken;
  };
  const std::string reply(300000, 'x');
  factory_->model->add(Script{std::nullopt, {thought("hm"), content(reply.substr(0, 1000)), content(reply.substr(1000)),
                                             ModelEvent::finish("stop")}});
  TurnRuntimeOptions options;
  auto sink = std::make_shared<Sink>();
  auto tracker = std::make_shared<compaction::IdleTracker>();
  options.usage_sink = sink;
  options.idle_tracker = tracker;
  auto chat = runtime(options);
  const std::string turn_id = start(chat);
  auto events = recorder_->wait_for("chat_stream_done");

  EXPECT_EQ(payload_of(events, "chat_stream_done")["content"], reply);
  const json completed = payload_of(events, "turn_completed");
  EXPECT_EQ(completed["memberId"], nullptr);
  EXPECT_EQ(completed["completed"]["turnId"], turn_id);
  EXPECT_EQ(completed["completed"]["runId"], turn_id);
  ASSERT_EQ(completed["completed"]["generatedMessages"].size(), 1u);
  const json& generated = completed["completed"]["generatedMessages"][0];
  EXPECT_EQ(generated.size(), 5u);  // id, role, content, orderedParts, createdAt
  EXPECT_EQ(generated["content"], reply);
  const json meta = assistant_meta();
  EXPECT_EQ(generated["orderedParts"], meta["orderedParts"]);
  EXPECT_EQ(meta["orderedParts"][1]["text"], reply);
  EXPECT_EQ(meta["completionTokens"], 100000);  // estimated: none reported

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, reply);
  {
    std::lock_guard lock(sink->mu);
    ASSERT_EQ(sink->taken.size(), 1u);
    const auto& m = sink->taken[0].message;
    EXPECT_EQ(sink->taken[0].turn_status, "completed");
    EXPECT_EQ(m.id, stored[1].id);
    EXPECT_EQ(m.content, reply);
    // The store adds members of its own to what it was given.
    const json given = json::parse(m.metadata_json.value_or("null"));
    ASSERT_TRUE(given.is_object());
    for (const auto& [key, value] : given.items()) EXPECT_EQ(meta[key], value) << key;
    EXPECT_EQ(given["orderedParts"][1]["text"], reply);
  }
  // Recorded once the end is over.
  std::optional<compaction::IdleEntry> entry;
  for (int i = 0; i < 5000 && !(entry = tracker->get(session_id_)); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->latest_turn_id, turn_id);
  EXPECT_GE(entry->context_tokens, compaction::estimate_text_tokens(reply));
}

// A factory whose models are told apart by the model id asked for.
class ModelByIdFactory final : public model::ModelFactory {
 public:
  std::map<std::string, std::shared_ptr<test::ScriptedModel>> models;
  rt::Task<model::ChatModelResult> resolve_text_model(std::optional<std::string> p, std::string m) override {
    co_return co_await resolve_text_model_with(std::move(p), std::move(m), std::nullopt);
  }
  rt::Task<model::ChatModelResult> resolve_text_model_with(std::optional<std::string>, std::string m,
                                                           std::optional<std::string>) override {
    auto it = models.find(m);
    if (it == models.end()) co_return ModelError{"unknown model " + m, "INVALID_CONFIG"};
    co_return std::shared_ptr<ChatModel>(it->second);
  }
};

// The model the request names is resolved before the session is read; an agent's profile
// still decides the turn's model.
TEST_F(TurnRuntimeTest, TheTurnRunsOnTheAgentsProfileModelElseOnTheRequestedOne) {
  test::ScopedSkillListing no_skills;
  auto factory = std::make_shared<ModelByIdFactory>();
  for (const char* id : {"asked-model", "profile-model"}) {
    factory->models[id] = std::make_shared<test::ScriptedModel>();
    factory->models[id]->add({content("ok"), ModelEvent::finish("stop")});
  }
  test::write_text(layout::agent_dir(dir_.path(), "agt_profiled") / "agent.json",
                   json{{"id", "agt_profiled"}, {"likeness", "robot"}, {"model", "profile-model"}}.dump());
  TurnRuntimeOptions options;
  options.retry_delay_unit = 1ms;
  options.data_dir = dir_.path();
  auto chat = std::make_shared<TurnRuntime>(sessions_, drafts_, factory, recorder_, options);
  const std::string agent_session = rt_->block_on(sessions_->create_session("a", std::string("agt_profiled"))).id;
  const struct {
    const char* name;
    std::string session;
    const char* model;
  } cases[] = {{"agent with a profile", agent_session, "profile-model"}, {"plain session", session_id_, "asked-model"}};
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_->block_on(chat->start_chat_turn(ChatTurnStart{c.session, "hi", {}, std::string("asked-model"), {}}));
    recorder_->wait_for("chat_stream_done", ++done);
    EXPECT_EQ(factory->models[c.model]->requests().size(), 1u);
  }
  // An unknown model is still refused where the model is taken, after the session's refusal.
  auto refusal = [&](std::string session) {
    try {
      rt_->block_on(chat->start_chat_turn(ChatTurnStart{std::move(session), "hi", {}, std::string("nope"), {}}));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal("ses-none"), "[NOT_FOUND] session 'ses-none' not found");
  EXPECT_EQ(refusal(session_id_), "[INVALID_CONFIG] unknown model nope");
}

TEST_F(TurnRuntimeTest, SecondStartConflictsAndStopEndsTheTurnAsStopped) {
  factory_->model->add(Script{std::nullopt, {content("partial")}, true});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  EXPECT_EQ(start_error(chat, "again"), "[CONFLICT] session already has an active turn");
  EXPECT_EQ(messages().size(), 1u);  // the refused input wrote nothing

  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  EXPECT_FALSE(chat->request_chat_stop(session_id_));
  auto events = recorder_->wait_for("chat_stream_stopped");
  auto names = names_of(events, turn_id);
  // A turn without steers recycles none and announces no clearing.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"turn_completed", "chat_stream_stopped"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "steer_pending_cleared"), 0);
  EXPECT_FALSE(payload_of(events, "turn_completed").contains("completed"));
  EXPECT_EQ(status_of(turn_id), "stopped");
  json meta = assistant_meta();
  EXPECT_EQ(meta["stopped"], true);
  EXPECT_EQ(meta["orderedParts"].back(), json::parse(R"({"type":"status","status":"canceled","text":null,"errorCode":null,"partIndex":1})"));

  // The stopped turn blocks nothing: the next input starts a turn.
  factory_->model->add(Script{std::nullopt, {content("ok")}});
  const std::string next = start(chat, "next");
  EXPECT_NE(next, turn_id);
  recorder_->wait_for("chat_stream_done");
}

// A team's removal finds the turns of its members: an agent with a profile working in a space of
// the team. A team id alone does not make a turn one of its members'.
TEST_F(TurnRuntimeTest, ATurnCountsForATeamOnlyAsAProfiledAgentsTurnInASpace) {
  test::ScopedSkillListing no_skills;
  test::write_text(layout::agent_dir(dir_.path(), "agt_member") / "agent.json",
                   json{{"id", "agt_member"}, {"likeness", "robot"}}.dump());
  const std::string agent_session = rt_->block_on(sessions_->create_session("a", std::string("agt_member"))).id;
  const std::string unprofiled = rt_->block_on(sessions_->create_session("u", std::string("agt_none"))).id;
  auto chat = runtime();
  const struct {
    const char* name;
    std::string session;
    std::optional<std::string> space_id;
    bool listed;
  } cases[] = {{"plain session", session_id_, "space_a", false},
               {"agent without a profile", unprofiled, "space_a", false},
               {"agent outside a space", agent_session, std::nullopt, false},
               {"agent in a space", agent_session, "space_a", true}};
  std::size_t stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->model->add(Script{std::nullopt, {}, true});
    StartTurnRequest request;
    request.session_id = c.session;
    request.content = "hi";
    request.space_id = c.space_id;
    request.team_id = "team_a";
    rt_->block_on(chat->start_turn(request));
    EXPECT_TRUE(chat->session_has_active_turn(c.session));
    EXPECT_EQ(chat->active_turn_sessions_of_team("team_a"),
              c.listed ? std::vector<std::string>{c.session} : std::vector<std::string>{});
    EXPECT_TRUE(chat->request_chat_stop(c.session));
    recorder_->wait_for("chat_stream_stopped", ++stopped);
  }
}

TEST_F(TurnRuntimeTest, StopBeforeAnyOutputStoresNoMessage) {
  factory_->model->add(Script{std::nullopt, {}, true});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  recorder_->wait_for("step_started");
  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  recorder_->wait_for("chat_stream_stopped");
  EXPECT_EQ(status_of(turn_id), "stopped");
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_FALSE(drafts_->get(session_id_).has_value());
}

// A stop that is set before the first step is told ends the turn without any step: here it
// comes while the first call, started ahead of the turn's announcement, is still starting.
TEST_F(TurnRuntimeTest, AStopBeforeTheFirstStepTellsNoStep) {
  Script slow(std::nullopt, {content("never shown")});
  slow.start_hold = std::make_shared<test::Release>();
  factory_->model->add(slow);
  auto chat = runtime();
  const std::string turn_id = start(chat);
  for (int i = 0; i < 2000 && factory_->model->requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(factory_->model->requests().size(), 1u);
  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  const auto names = names_of(recorder_->wait_for("chat_stream_stopped"), turn_id);
  EXPECT_EQ(std::count(names.begin(), names.end(), "step_started"), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"turn_completed", "chat_stream_stopped"}));
  EXPECT_EQ(status_of(turn_id), "stopped");
  slow.start_hold->release();
}

TEST_F(TurnRuntimeTest, ModelErrorFailsTheTurnWithTheStoredNotice) {
  factory_->model->add(Script{ModelError{"invalid api key", "UPSTREAM_REJECTED"}, {}});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  auto events = recorder_->wait_for("turn_failed");
  const std::string error = "[UPSTREAM_REJECTED] invalid api key";
  json failed = payload_of(events, "turn_failed");
  EXPECT_EQ(failed["message"], error);
  EXPECT_EQ(failed["error"], error);
  EXPECT_EQ(failed["toolResult"], error);
  EXPECT_EQ(factory_->model->requests().size(), 1u);  // not transient: no retry
  EXPECT_EQ(status_of(turn_id), "failed");
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "⚠️ 模型服务连接异常中断（" + error +
                                   "）。上方已完成的工具调用记录已保留，请查看任务评论了解进展，稍后重试。");
  json meta = assistant_meta();
  EXPECT_EQ(meta["error"], error);
  EXPECT_EQ(meta["orderedParts"].back()["status"], "error");
  EXPECT_EQ(meta["orderedParts"].back()["text"], error);
}

TEST_F(TurnRuntimeTest, TransientStartFailuresAreRetriedTwiceThenFail) {
  for (int i = 1; i <= 3; ++i) factory_->model->add(Script{ModelError{"upstream: timeout " + std::to_string(i), ""}, {}});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  auto events = recorder_->wait_for("turn_failed");
  EXPECT_EQ(factory_->model->requests().size(), 3u);
  std::size_t step_starts = 0;
  for (const auto& e : events) {
    if (e.event != "step_started") continue;
    ++step_starts;
    EXPECT_EQ(json::parse(e.payloadJson)["stepIndex"], 0);
  }
  EXPECT_EQ(step_starts, 3u);
  EXPECT_EQ(payload_of(events, "turn_failed")["message"], "upstream: timeout 3");
}

TEST_F(TurnRuntimeTest, TransientStreamErrorAfterThoughtIsRetriedAndTheThoughtCut) {
  factory_->model->add(Script{std::nullopt, {thought("lost"), ModelError{"connection reset by peer", ""}}});
  factory_->model->add(Script{std::nullopt, {thought("kept"), content("answer")}});
  auto chat = runtime();
  start(chat);
  recorder_->wait_for("chat_stream_done");
  EXPECT_EQ(factory_->model->requests().size(), 2u);
  EXPECT_EQ(assistant_meta()["thought"], "kept");
  EXPECT_EQ(messages().back().content, "answer");
}

TEST_F(TurnRuntimeTest, TransientStreamErrorAfterTextFailsTheTurn) {
  factory_->model->add(Script{std::nullopt, {content("some"), ModelError{"connection reset", ""}}});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  recorder_->wait_for("turn_failed");
  EXPECT_EQ(factory_->model->requests().size(), 1u);
  EXPECT_EQ(messages().back().content, "some");
  EXPECT_EQ(status_of(turn_id), "failed");
}

TEST_F(TurnRuntimeTest, ToolCallsRunIntoTheStepLimit) {
  factory_->model->add(Script{std::nullopt, {ModelEvent{ModelToolCall{"c1", "file.read", "{}"}}}});
  TurnRuntimeOptions options;
  options.max_steps_per_turn = 1;
  auto chat = runtime(options);
  const std::string turn_id = start(chat);
  auto events = recorder_->wait_for("turn_failed");
  auto names = names_of(events, turn_id);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"step_started", "tool_started", "tool_completed", "step_finished",
                                      "turn_failed"}));
  EXPECT_EQ(payload_of(events, "turn_failed")["message"],
            "[MAX_STEPS_EXCEEDED] turn exceeded maximum step limit (1 steps)");
  EXPECT_EQ(payload_of(events, "turn_failed")["stepIndex"], 1);
  // The answer keeps the tool call and its result for replay.
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[1].model_replay_messages.size(), 2u);
  EXPECT_EQ(stored[1].model_replay_messages[1]["role"], "tool");
  EXPECT_EQ(stored[1].model_replay_messages[1]["toolCallId"], "c1");
}

// The draft keeps a turn's own model messages only once they carry what its text cannot (a
// tool call, its result): a plain reply's copy would be written with every draft write.
TEST_F(TurnRuntimeTest, TheDraftKeepsTheTurnsModelMessagesOnlyOnceTheyNeedReplay) {
  // What the draft holds as each step is announced finished, seen from the publisher.
  struct AtStepEnd final : EventPublisher {
    std::shared_ptr<session::SqliteDraftStore> drafts;
    std::string session_id;
    std::shared_ptr<EventPublisher> next;
    std::mutex mu;
    std::vector<std::size_t> replay_counts;
    void publish(DaemonEvent event) override {
      if (event.event == "step_finished") {
        const auto draft = drafts->get(session_id);
        std::lock_guard lock(mu);
        replay_counts.push_back(draft && draft->modelReplayMessages ? draft->modelReplayMessages->size() : 0);
      }
      next->publish(std::move(event));
    }
  };
  struct Case {
    const char* name;
    bool tool_step_first;
    std::vector<std::size_t> replay_counts;
  };
  for (const Case& c : {Case{"plain reply", false, {0}}, Case{"tool call, then a reply", true, {2, 3}}}) {
    SCOPED_TRACE(c.name);
    session_id_ = rt_->block_on(sessions_->create_session(c.name, std::nullopt)).id;
    auto seen = std::make_shared<AtStepEnd>();
    seen->drafts = drafts_;
    seen->session_id = session_id_;
    seen->next = recorder_;
    if (c.tool_step_first)
      factory_->model->add(Script{std::nullopt, {content("Looking. "), ModelEvent{ModelToolCall{"c1", "file.read", "{}"}}}});
    factory_->model->add(Script{std::nullopt, {content(std::string(4096, 'x')), ModelEvent::finish("stop")}});
    TurnRuntimeOptions options;
    options.retry_delay_unit = 1ms;
    options.data_dir = dir_.path();
    auto chat = std::make_shared<TurnRuntime>(sessions_, drafts_, factory_, seen, options);
    const std::size_t ends = recorder_->count("chat_stream_done");
    const std::string turn_id = start(chat);
    recorder_->wait_for("chat_stream_done", ends + 1);
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->replay_counts, c.replay_counts);
    }
    // The stored answer keeps them on the same rule.
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, (c.tool_step_first ? "Looking. " : "") + std::string(4096, 'x'));
    ASSERT_EQ(stored[1].model_replay_messages.size(), c.tool_step_first ? 3u : 0u);
    if (c.tool_step_first) {
      // Each step's message holds its own call's text alone.
      EXPECT_EQ(stored[1].model_replay_messages[0]["content"], "Looking. ");
      EXPECT_EQ(stored[1].model_replay_messages[2]["content"], std::string(4096, 'x'));
    }
    EXPECT_EQ(status_of(turn_id), "completed");
  }
}

TEST_F(TurnRuntimeTest, RefusedStartsLeaveNothingBehind) {
  auto chat = runtime();
  EXPECT_EQ(start_error(chat, " \n "), "user content cannot be empty");
  std::string missing;
  try {
    rt_->block_on(chat->start_chat_turn(ChatTurnStart{"nope", "hi", {}, {}, {}}));
  } catch (const std::exception& e) {
    missing = e.what();
  }
  EXPECT_EQ(missing, "[NOT_FOUND] session 'nope' not found");

  // A model that cannot be resolved refuses the start and leaves the session free.
  factory_->refusal = ModelError{"no model configured", "INVALID_CONFIG"};
  EXPECT_EQ(start_error(chat), "[INVALID_CONFIG] no model configured");
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
  EXPECT_TRUE(messages().empty());
  factory_->refusal.reset();

  // A start whose write fails is refused: its worker, already waiting, calls no model and tells
  // nothing, and the session stays free.
  std::optional<std::filesystem::path> db;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (entry.path().filename() == "session.db") db = entry.path();
  ASSERT_TRUE(db);
  sqlite::Connection::open(db->string(), {}).exec(
      "CREATE TRIGGER refuse_turns BEFORE INSERT ON turns BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  EXPECT_NE(start_error(chat).find("disk is full"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // time for a worker that wrongly went on
  EXPECT_TRUE(factory_->model->requests().empty());
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
  EXPECT_TRUE(messages().empty());
  sqlite::Connection::open(db->string(), {}).exec("DROP TRIGGER refuse_turns;");

  factory_->model->add(Script{std::nullopt, {content("ok")}});
  start(chat);
  recorder_->wait_for("chat_stream_done");
}

// The accepted start's log line names its session, model and space, so it can be tied to them.
TEST_F(TurnRuntimeTest, TheAcceptedStartIsLoggedWithItsSessionModelAndSpace) {
  factory_->model->add(Script{std::nullopt, {content("ok"), ModelEvent::finish("stop")}});
  auto chat = runtime();
  log::ScopedCapture capture("info");
  rt_->block_on(chat->start_chat_turn(ChatTurnStart{session_id_, "héllo", {}, std::string("m-7"), std::string("sp-3")}));
  recorder_->wait_for("chat_stream_done");
  const auto accepted = capture.find("chat turn accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].field("session_id"), session_id_);
  EXPECT_EQ(accepted[0].field("model_id"), "m-7");
  EXPECT_EQ(accepted[0].field("space_id"), "sp-3");
  EXPECT_EQ(accepted[0].field("bytes"), "6");
}

// Without a project the turn works in the data directory's default workspace, never in the
// daemon's working directory.
TEST_F(TurnRuntimeTest, ASessionWithoutAProjectWorksInTheDefaultWorkspace) {
  const std::string session = rt_->block_on(sessions_->create_session("p", std::nullopt)).id;
  factory_->model->add(Script{std::nullopt, {content("seen")}});
  auto chat = runtime();
  ChatStartRequest request;
  request.session_id = session;
  request.prompt = "  ";
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  request.files.push_back(FileDescriptor{"att-1", "pic.png", "image/png", png.size(), png, std::nullopt});
  rt_->block_on(chat->chat_start(std::move(request)));
  recorder_->wait_for("chat_stream_done");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "workspaces" / "default" / "incoming" / "01-pic.png"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "incoming" / "01-pic.png"));
}

TEST_F(TurnRuntimeTest, ImageOnlyInputIsSavedInTheWorkspaceAndNamedToTheModel) {
  const std::string session = rt_->block_on(sessions_->create_session("p", std::string("proj"))).id;
  factory_->model->add(Script{std::nullopt, {content("seen")}});
  auto chat = runtime();
  ChatStartRequest request;
  request.session_id = session;
  request.prompt = "  ";
  const std::string png = test::make_test_image(".png", 4, 4, 3, test::ImageFill::solid);
  request.files.push_back(FileDescriptor{"att-1", "my pic.png", "image/png", png.size(), png, std::nullopt});
  const std::string turn_id = rt_->block_on(chat->chat_start(std::move(request)));
  recorder_->wait_for("chat_stream_done");

  const auto root = std::filesystem::canonical(dir_.path() / "workspaces" / "proj");
  EXPECT_TRUE(std::filesystem::exists(root / "incoming" / "01-my_pic.png"));
  const ModelMessage user = factory_->model->requests().at(0).messages.back();
  ASSERT_EQ(user.images.size(), 1u);
  EXPECT_EQ(user.images[0].mediaType, "image/png");
  EXPECT_EQ(user.content,
            "workspaceAttachments: [incoming/01-my_pic.png]\n入站附件原图已自动无损保存至当前工作目录: "
            "incoming/01-my_pic.png，可直接读取或传给脚本，无需重复调用 resource.download");
  auto stored = rt_->block_on(sessions_->list_session_messages(session));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].content, "");
  EXPECT_EQ(json::parse(stored[0].metadata_json.value_or("{}"))["contentParts"],
            json::parse(R"([{"type":"image","attachmentId":"att-1","name":"my pic.png","mimeType":"image/png"}])"));
  auto turn = rt_->block_on(sessions_->get_turn(session, turn_id));
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(json::parse(turn->metadata_json.value_or("{}")),
            json({{"resourceWorkspaceRoot", root.string()}, {"resourceSpaceId", nullptr}}));
}

// A model that answers at once, telling when it is called.
class ReadyModel final : public ChatModel {
 public:
  rt::Task<ModelResult<ModelStream>> start(ModelRequest) override {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    co_return ModelStream(std::make_shared<test::ScriptedStream>(
        Script{std::nullopt, {content("Hel"), content("lo"), ModelEvent::finish("stop")}}));
  }
  // Waits (20 s at most) for the first call; whether it came.
  bool wait_started() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
};

class ReadyModelFactory final : public model::ModelFactory {
 public:
  std::shared_ptr<ReadyModel> model = std::make_shared<ReadyModel>();
  rt::Task<model::ChatModelResult> resolve_text_model(std::optional<std::string>, std::string) override {
    co_return std::shared_ptr<ChatModel>(model);
  }
  rt::Task<model::ChatModelResult> resolve_text_model_with(std::optional<std::string>, std::string,
                                                           std::optional<std::string>) override {
    co_return std::shared_ptr<ChatModel>(model);
  }
};

// Passes every event on, but holds "turn_started" until the turn's model was called, and then
// while whatever the turn's worker might tell would come (a bounded wait: with the turn
// announced in order nothing does come).
class HoldingPublisher final : public EventPublisher {
 public:
  HoldingPublisher(std::shared_ptr<Recorder> next, std::shared_ptr<ReadyModel> model)
      : next_(std::move(next)), model_(std::move(model)) {}
  void publish(DaemonEvent event) override {
    const bool hold = event.event == "turn_started";
    if (event.turn_id) {
      std::lock_guard lock(mu_);
      told_.push_back(event.event);
    }
    cv_.notify_all();
    next_->publish(std::move(event));
    if (!hold) return;
    model_called_while_held = model_->wait_started();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return told_.size() > 1; });
  }
  // The names of the turn's events as their publishing began.
  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  std::atomic<bool> model_called_while_held{false};

 private:
  std::shared_ptr<Recorder> next_;
  std::shared_ptr<ReadyModel> model_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> told_;
};

// The worker may call the model before the turn is announced, but a model that answers at once
// still has nothing of its answer told before "turn_started" and "chat_stream_start", however
// long their publishing takes.
TEST_F(TurnRuntimeTest, NothingOfAReadyAnswerIsToldBeforeTheTurnIsAnnounced) {
  auto factory = std::make_shared<ReadyModelFactory>();
  auto publisher = std::make_shared<HoldingPublisher>(recorder_, factory->model);
  TurnRuntimeOptions options;
  options.data_dir = dir_.path();
  auto chat = std::make_shared<TurnRuntime>(sessions_, drafts_, factory, publisher, options);
  rt_->block_on(chat->start_chat_turn(ChatTurnStart{session_id_, "hi", {}, {}, {}}));
  recorder_->wait_for("chat_stream_done");
  EXPECT_TRUE(publisher->model_called_while_held) << "the model was not called before the turn was announced";
  EXPECT_EQ(publisher->told(),
            (std::vector<std::string>{"turn_started", "chat_stream_start", "step_started", "text_delta", "text_delta",
                                      "step_finished", "turn_completed", "chat_stream_done"}));
}

TEST(IncomingAttachmentName, Forms) {
  EXPECT_EQ(incoming_attachment_name(0, "my pic.png"), "incoming/01-my_pic.png");
  EXPECT_EQ(incoming_attachment_name(11, "a/b/c.txt"), "incoming/12-c.txt");
  EXPECT_EQ(incoming_attachment_name(99, ".."), "incoming/100-attachment");
  EXPECT_EQ(incoming_attachment_name(1, "\xff"), "incoming/02-attachment");
  EXPECT_EQ(incoming_attachment_name(2, std::string(100, 'x')), "incoming/03-" + std::string(80, 'x'));
  // Characters, not bytes: one "_" for each.
  EXPECT_EQ(incoming_attachment_name(3, "中文 é.png"), "incoming/04-____.png");
  EXPECT_EQ(incoming_attachment_name(4, std::string(79, 'x') + "éé"), "incoming/05-" + std::string(79, 'x') + "_");
}

}  // namespace
}  // namespace vq::chat
