// A member session's turn told to the orchestrator: a collaboration message steered into the
// member's running turn is mirrored (the team session is announced again before the turn
// takes it), and the turn's end is reported (announced again after the end).
#include <gtest/gtest.h>

#include "biz/chat/turn_runtime.hpp"
#include "biz/team/chat_turn_port.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "team_fixture.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
using test::model_text;

class TeamTurnHookTest : public test::TeamFixture {
 protected:
  std::shared_ptr<chat::TurnRuntime> chat_runtime() {
    chat::TurnRuntimeOptions options;
    options.retry_delay_unit = std::chrono::milliseconds(1);
    options.data_dir = dir_.path();
    return std::make_shared<chat::TurnRuntime>(sessions_, drafts_, factory_, events_, options);
  }
  std::shared_ptr<session::SqliteDraftStore> drafts_ = std::make_shared<session::SqliteDraftStore>(
      dir_.path().string(), session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<test::FakeModelFactory> factory_ = std::make_shared<test::FakeModelFactory>();
};

TEST_F(TeamTurnHookTest, ASteeredMemberTurnIsMirroredAndReported) {
  make_default_team();
  auto chat = chat_runtime();
  auto orch = orchestrator(chat_turn_port(chat, nullptr));
  chat->set_team_orchestrator_hook(orch);
  const TeamSession main = run(orch->ensure_main_session("team_a", test::kMember, std::nullopt, "Member"));

  auto release = std::make_shared<test::Release>();
  const ModelStreamItem usage = ModelEvent{ModelUsage{30, 2, std::nullopt, std::nullopt}};
  factory_->model->add(test::Script{std::nullopt, {model_text("working")}, false, release, {usage}});
  factory_->model->add({model_text("done"), usage});
  TeamTurnStart start;
  start.session_id = main.session_id;
  start.message = "write the brief";
  start.team_id = "team_a";
  const std::string turn_id = run(orch->turns()->start_turn(start));
  events_->wait_for("text_delta");

  SessionMessageRequest message;
  message.content = "also add a summary";
  message.team_id = "team_a";
  message.session_id = main.session_id;
  message.sender_session_id = "ses_lead";
  EXPECT_EQ(run(orch->session_message_send(message))["delivery"], "steered");
  release->release();
  events_->wait_for("chat_stream_done");

  // The member session's events after its turn started, in order.
  std::vector<std::string> seen;
  json mirrored;
  bool started = false;
  ASSERT_TRUE(eventually([&] {
    seen.clear();
    started = false;
    for (const auto& e : events_->events()) {
      const json payload = json::parse(e.payloadJson);
      if (e.event == "turn_started" && payload.value("turnId", "") == turn_id) started = true;
      if (!started) continue;
      if (e.event == "team.session" && payload.value("sessionId", "") == main.session_id) {
        if (mirrored.is_null()) mirrored = payload;
        seen.push_back(e.event);
      } else if (e.event == "turn_steered" || e.event == "chat_stream_done") {
        seen.push_back(e.event);
      }
    }
    return seen.size() == 4;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"team.session", "turn_steered", "chat_stream_done", "team.session"}));
  EXPECT_EQ(mirrored["teamId"], "team_a");
  EXPECT_EQ(mirrored["role"], "main");
  EXPECT_EQ(mirrored["hasMessages"], true);
  EXPECT_GE(mirrored["updatedAtUnixMs"].get<std::int64_t>(), main.updated_at_ms);
  // Neither changes the status: automation turns and topic runs own it.
  EXPECT_EQ(mirrored["status"], "idle");
}

// Mail, reminders and collaboration messages wake a session as event turns: the request id
// names the turn, the text is not stored as the user's message, and a repeat runs nothing.
TEST_F(TeamTurnHookTest, WakeUpsOfTheSystemAreEventTurnsThatRunOnce) {
  make_default_team();
  auto chat = chat_runtime();
  auto orch = orchestrator(chat_turn_port(chat, nullptr));
  const TeamSession main = run(orch->ensure_main_session("team_a", test::kMember, std::nullopt, "Member"));

  factory_->model->add({model_text("read it")});
  SessionMessageRequest message;
  message.content = "please review";
  message.team_id = "team_a";
  message.session_id = main.session_id;
  message.sender_session_id = "ses_lead";
  const json sent = run(orch->session_message_send(message));
  EXPECT_EQ(sent["delivery"], "started");
  const std::string turn_id = sent.value("turnId", "");
  EXPECT_TRUE(turn_id.starts_with("turn-task-collab_")) << turn_id;
  events_->wait_for("chat_stream_done");
  ASSERT_TRUE(eventually([&] { return !chat->session_has_active_turn(main.session_id); }));
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].messages.back().content.find("[智能体协作消息 from ses_lead] please review"), std::string::npos);
  for (const auto& m : run(sessions_->list_session_messages(main.session_id))) EXPECT_NE(m.role, "user") << m.content;

  // The same wake-up again: the completed turn answers, nothing runs.
  TeamTurnStart again;
  again.session_id = main.session_id;
  again.message = "please review";
  again.request_id = turn_id.substr(std::string("turn-task-").size());
  again.team_id = "team_a";
  EXPECT_EQ(run(orch->turns()->start_turn(again)), turn_id);
  EXPECT_EQ(factory_->model->requests().size(), 1u);
  EXPECT_FALSE(chat->session_has_active_turn(main.session_id));
}

// A finished topic wakes the lead's main session with its completion notice as an event turn:
// the model reads the notice, the main session does not keep it as the user's words.
TEST_F(TeamTurnHookTest, ATopicsCompletionNoticeWakesTheMainSessionAsAnEventTurn) {
  make_default_team();
  auto chat = chat_runtime();
  auto orch = orchestrator(chat_turn_port(chat, nullptr));
  factory_->model->add({model_text("facts found")});
  factory_->model->add({model_text("noted")});
  SpawnTopicRequest request;
  request.team_id = "team_a";
  request.title = "Research";
  request.text = "find the facts";
  const std::string topic = run(orch->spawn_topic(request))["session"]["sessionId"];

  std::string main_id;
  std::optional<std::string> notice_turn;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : run(orch->list_team_sessions("team_a", std::nullopt))) {
      if (s.role == "main") main_id = s.session_id;
    }
    if (main_id.empty()) return false;
    notice_turn = run(sessions_->latest_turn_id(main_id));
    if (!notice_turn) return false;
    const auto row = run(sessions_->get_turn(main_id, *notice_turn));
    return row && row->status == "completed" && !chat->session_has_active_turn(main_id);
  }));
  EXPECT_TRUE(notice_turn->starts_with("turn-task-collab_")) << *notice_turn;
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].messages.back().content.find("[Topic SubSession 已完成] 子会话 " + topic), std::string::npos);
  const auto stored = run(sessions_->list_session_messages(main_id));
  ASSERT_FALSE(stored.empty());
  for (const auto& m : stored) {
    EXPECT_NE(m.role, "user") << m.content;
    EXPECT_EQ(m.turn_id, *notice_turn);
  }
}

}  // namespace
}  // namespace vq::team
