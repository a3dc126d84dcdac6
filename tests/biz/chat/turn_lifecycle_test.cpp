// What surrounds a turn's steps: a stop followed at once by new input, the draft a turn left
// behind, a turn paused by a question to the user, and turns run for orchestrator events.
#include <gtest/gtest.h>

#include "support/chat_turn_fixture.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::event_names;
using test::model_text;
using test::model_tool_call;

class AskTool final : public BuiltinTool {
 public:
  std::string_view name() const override { return "@velquine.core:ask"; }
  ToolDefinition definition() const override { return ToolDefinition{"@velquine.core:ask", "asks", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override {
    co_return ToolOutput{std::nullopt, json{{"status", "awaiting_user_choice"}}, true};
  }
};

using TurnLifecycleTest = test::ChatTurnFixture;

std::vector<session::StoredSessionMessage> assistants(const std::vector<session::StoredSessionMessage>& all) {
  std::vector<session::StoredSessionMessage> out;
  for (const auto& m : all)
    if (m.role == "assistant") out.push_back(m);
  return out;
}

TEST_F(TurnLifecycleTest, StopThenImmediateSendStoresTheStoppedAnswerOnce) {
  factory_->model->add(test::Script{std::nullopt, {model_text("partial")}, true});
  factory_->model->add({model_text("fresh")});
  auto chat = runtime();
  const std::string stopped = start(chat);
  recorder_->wait_for("text_delta");
  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  const std::string next = start(chat, "next");  // before the stopped turn has ended
  recorder_->wait_for("chat_stream_stopped");
  recorder_->wait_for("chat_stream_done");
  EXPECT_TRUE(eventually([&] { return !chat->session_has_active_turn(session_id_); }));
  const auto answers = assistants(messages());
  ASSERT_EQ(answers.size(), 2u);
  std::size_t partial = 0;
  for (const auto& a : answers) {
    partial += a.content == "partial" ? 1 : 0;
    EXPECT_FALSE(json::parse(a.metadata_json.value_or("{}")).contains("interrupted")) << a.content;
  }
  EXPECT_EQ(partial, 1u);
  EXPECT_EQ(status_of(stopped), "stopped");
  EXPECT_EQ(status_of(next), "completed");
}

TEST_F(TurnLifecycleTest, DraftOfAnEndedTurnBecomesAnInterruptedMessageBeforeTheNextTurn) {
  // A turn of an earlier process that stopped in the middle of its answer.
  run(sessions_->create_turn(session::TurnRecord{"turn-gone", session_id_, "in_progress", 1, std::nullopt, std::nullopt}));
  drafts_->begin_turn(session_id_, "turn-gone", std::nullopt);
  drafts_->append_text(session_id_, "turn-gone", "half an answer");
  auto chat = runtime();
  // A refused start changes nothing: the draft waits for the next start that is taken.
  factory_->refusal = ModelError{"no model configured", "INVALID_CONFIG"};
  EXPECT_EQ(error_of(chat->start_chat_turn(ChatTurnStart{session_id_, "hi", {}, {}, {}})),
            "[INVALID_CONFIG] no model configured");
  EXPECT_TRUE(messages().empty());
  ASSERT_TRUE(drafts_->get(session_id_).has_value());
  factory_->refusal.reset();
  factory_->model->add({model_text("ok")});
  start(chat);
  wait_idle(chat, 1);
  const auto answers = assistants(messages());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].content, "half an answer");
  EXPECT_EQ(answers[0].turn_id, "turn-gone");
  const json meta = json::parse(answers[0].metadata_json.value_or("{}"));
  EXPECT_EQ(meta["interrupted"], true);
  EXPECT_EQ(meta["thought"], "");
  EXPECT_EQ(answers[1].content, "ok");
}

TEST_F(TurnLifecycleTest, AskPausesTheTurnAndLaunchesNothingQueued) {
  TurnRuntimeOptions options;
  options.tool_provider_factory = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::optional<std::string>&, const std::optional<std::string>&) {
    return std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{std::make_shared<AskTool>()},
                                                    nullptr, tool::ProviderToolHandles{}, nullptr);
  };
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("let me ask")}, false, release,
                                    {model_tool_call("c1", "@velquine.core:ask", "{\"question\":\"which?\"}")}});
  auto chat = runtime(options);
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  enqueue("waiting");
  release->release();
  auto events = recorder_->wait_for("chat_stream_done");
  const auto names = event_names(events, turn_id);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"turn_completed", "chat_stream_done"}));
  EXPECT_EQ(factory_->model->requests().size(), 1u);  // the worker waits for the answer
  EXPECT_EQ(status_of(turn_id), "completed");
  EXPECT_TRUE(eventually([&] { return !chat->session_has_active_turn(session_id_); }));
  const auto state = queue_state();
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].status, "pending");
  EXPECT_FALSE(state.frozen);
}

TEST_F(TurnLifecycleTest, EventTurnsRunOnceAndAreRefusedWhileTheSessionIsBusy) {
  auto chat = runtime();
  TurnRuntime::EventTurnRequest event;
  event.session_id = session_id_;
  event.event_id = "e1";
  event.content = "topic finished";
  factory_->model->add({model_text("noted")});
  EXPECT_EQ(run(chat->start_event_turn(event)), "turn-task-e1");
  wait_idle(chat, 1);
  // The event reaches the model as system input and is not stored as the user's message.
  EXPECT_EQ(factory_->model->requests().at(0).messages.back().content, "[系统任务事件，不是用户发言]\ntopic finished");
  for (const auto& m : messages()) EXPECT_NE(m.role, "user");
  EXPECT_EQ(status_of("turn-task-e1"), "completed");
  // Repeating a completed event starts nothing.
  EXPECT_EQ(run(chat->start_event_turn(event)), "turn-task-e1");
  EXPECT_EQ(factory_->model->requests().size(), 1u);

  event.event_id = "e2";
  factory_->model->add(test::Script{ModelError{"invalid api key", "UPSTREAM_REJECTED"}, {}});
  EXPECT_EQ(run(chat->start_event_turn(event)), "turn-task-e2");
  recorder_->wait_for("turn_failed");
  EXPECT_TRUE(eventually([&] { return !chat->session_has_active_turn(session_id_); }));
  EXPECT_EQ(error_of(chat->start_event_turn(event)), "[PERMANENT] event turn turn-task-e2 failed");

  factory_->model->add(test::Script{std::nullopt, {model_text("busy")}, true});
  start(chat);
  event.event_id = "e3";
  EXPECT_EQ(error_of(chat->start_event_turn(event)), "[CONFLICT] session is busy; event turn remains queued");
  chat->request_chat_stop(session_id_);
  recorder_->wait_for("chat_stream_stopped");
}

}  // namespace
}  // namespace vq::chat
