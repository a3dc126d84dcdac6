#include "biz/team/connector_stream.hpp"

#include <gtest/gtest.h>

#include "common/runtime/channel.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/event/merged_receiver.hpp"
#include "team_fixture.hpp"

namespace vq::team {
namespace {

using nlohmann::json;

DaemonEvent turn_event(const std::string& name, json payload) { return new_daemon_event(name, payload); }

TEST(ConnectorFrames, MapTurnEvents) {
  const std::string s = "ses_1";
  auto map = [&](const std::string& name, json payload, std::optional<std::string> turn = std::nullopt) {
    payload["sessionId"] = payload.value("sessionId", s);
    return map_turn_event(turn_event(name, payload), s, turn);
  };
  EXPECT_EQ(std::get<TextDelta>(*map("text_delta", {{"delta", "hi"}})).text, "hi");
  EXPECT_EQ(std::get<ReasoningDelta>(*map("thought_delta", {{"thinkingDelta", "hm"}})).text, "hm");
  EXPECT_FALSE(map("text_delta", {{"delta", "x"}, {"sessionId", "ses_other"}}));
  EXPECT_FALSE(map("text_delta", {{"delta", "x"}, {"turnId", "t2"}}, std::string("t1")));
  EXPECT_TRUE(map("text_delta", {{"delta", "x"}, {"turnId", "t1"}}, std::string("t1")));
  EXPECT_TRUE(std::get<ToolResult>(*map("tool_completed", {{"toolName", "x"}, {"toolCallId", "c"}, {"success", false}}))
                  .is_error);
  EXPECT_FALSE(std::get<ToolResult>(*map("tool_completed", {{"toolName", "x"}, {"toolCallId", "c"}})).is_error);
  EXPECT_EQ(std::get<ToolStart>(*map("tool_started", {{"toolName", "x"}, {"toolCallId", "c"}})).tool_call_id, "c");
  EXPECT_TRUE(std::holds_alternative<TurnDone>(*map("turn_completed", json::object())));
  EXPECT_EQ(std::get<TurnError>(*map("turn_failed", json::object())).message, "生成失败");
  EXPECT_FALSE(map("turn_started", json::object()));
}

TEST(ConnectorFrames, ReplyTopicAndTarget) {
  TeamConnector c;
  c.plugin_id = "@acme.chat";
  c.enabled = true;
  c.capabilities = {ConnectorCapability::Reply};
  extension::ExtensionManifest m;
  m.id = "@acme/chat";
  extension::ConnectorSpec spec;
  spec.host.stream_sink_event = " chat.reply ";
  m.connectors = {spec};
  EXPECT_EQ(connector_reply_topic(c, {m}), "chat.reply");
  c.scope_config = {{"outboundTopic", " mine.reply "}};
  EXPECT_EQ(connector_reply_topic(c, {m}), "mine.reply");
  c.capabilities = {ConnectorCapability::Ingress};
  EXPECT_EQ(connector_reply_topic(c, {m}), std::nullopt);

  ConnectorStreamRequest r;
  r.team_id = "team_a";
  r.connector_id = "con_1";
  r.stream_id = "st";
  r.robot_id = "bot";
  r.source_payload = json{{"chatId", " c1 "}, {"threadId", "th"}};
  const auto frame = base_frame("start", r, build_reply_target(r), "");
  EXPECT_EQ(frame.dump(),
            R"({"channelId":"con_1","chatId":"c1","phase":"start","robotId":"bot","streamId":"st","teamId":"team_a",)"
            R"("text":"","threadId":"th"})");
}

class ConnectorStreamsTest : public test::TeamFixture {
 protected:
  TeamConnector connector(std::vector<ConnectorCapability> caps, json scope = json::object()) {
    TeamConnector c;
    c.id = "con_1";
    c.team_id = "team_a";
    c.plugin_id = "@acme.chat";
    c.name = "Chat";
    c.capabilities = std::move(caps);
    c.scope_config = std::move(scope);
    c.enabled = true;
    c.ingress_enabled = true;
    return store_->upsert_connector(c);
  }
  // No tick falls inside a test: what the relay batches depends only on the events.
  std::shared_ptr<ConnectorStreams> streams() {
    ConnectorStreamTiming timing;
    timing.flush_interval = std::chrono::seconds(30);
    return std::make_shared<ConnectorStreams>(store_, bus_, bus_publisher_, nullptr,
                                              std::weak_ptr<TeamChannelOrchestrator>(), timing);
  }
  std::vector<json> frames(const std::string& topic) {
    std::vector<json> out;
    while (auto item = rx_.try_recv()) {
      if (auto* e = std::get_if<DaemonEvent>(&*item); e && e->eventType == topic) out.push_back(json::parse(e->payloadJson));
    }
    return out;
  }
  struct BusPublisher final : EventPublisher {
    std::shared_ptr<EventBus> bus;
    void publish(DaemonEvent event) override { bus->publish(std::move(event)); }
  };
  std::shared_ptr<EventBus> bus_ = EventBus::create();
  std::shared_ptr<BusPublisher> bus_publisher_ = [this] {
    auto p = std::make_shared<BusPublisher>();
    p->bus = bus_;
    return p;
  }();
  MergedEventReceiver rx_ = bus_->subscribe();
};

TEST_F(ConnectorStreamsTest, AttachChecksInOrder) {
  make_default_team();
  auto s = streams();
  AttachStreamRequest req{"con_1", "team_a", "ses_1", std::nullopt, json("chat_1")};
  EXPECT_EQ(error_of(s->attach(req)), "[NOT_FOUND] connector 'con_1' does not exist");
  connector({ConnectorCapability::Ingress}, json{{"outboundTopic", "chat.reply"}});
  EXPECT_EQ(error_of(s->attach(req)), "[FAILED_PRECONDITION] connector 'con_1' has no enabled reply stream");
  store_->delete_connector("team_a", "con_1");
  connector({ConnectorCapability::Reply}, json{{"outboundTopic", "chat.reply"}, {"chatId", "chat_1"}});
  auto blank = req;
  blank.session_id = " ";
  EXPECT_EQ(error_of(s->attach(blank)), "[FAILED_PRECONDITION] session_id is required to attach turn stream");
  auto no_chat = req;
  no_chat.target = json(" #th");
  EXPECT_EQ(error_of(s->attach(no_chat)), "[INVALID_ARGUMENT] target (chatId) is required");
  auto other = req;
  other.target = json("chat_2");
  EXPECT_EQ(error_of(s->attach(other)), "[FAILED_PRECONDITION] target is outside the connector scope");
}

// The orchestrator's attach face reaches the connector side it was handed, and says so when it
// was handed none.
TEST_F(ConnectorStreamsTest, TheOrchestratorAttachesThroughTheConnectorSideItWasGiven) {
  make_default_team();
  auto orch = orchestrator();
  AttachStreamRequest req{"con_1", "team_a", "ses_1", std::nullopt, json("chat_1")};
  EXPECT_EQ(error_of(orch->attach_turn_stream(req)),
            "[UNAVAILABLE] connector streams are not available in this daemon");
  orch->set_reply_relay(streams());
  EXPECT_EQ(error_of(orch->attach_turn_stream(req)), "[NOT_FOUND] connector 'con_1' does not exist");
}

TEST_F(ConnectorStreamsTest, AttachedRelayBatchesTextAndFinishesWithTheWholeReply) {
  make_default_team();
  connector({ConnectorCapability::Reply}, json{{"outboundTopic", "chat.reply"}});
  auto s = streams();
  AttachStreamRequest req{"con_1", "team_a", "ses_1", std::nullopt, json("chat_1#th_9")};
  const json first = run(s->attach(req));
  EXPECT_EQ(first["attached"], true);
  EXPECT_FALSE(first.contains("alreadyAttached"));
  EXPECT_EQ(run(s->attach(req))["alreadyAttached"], true);

  for (const char* piece : {"Hel", "lo", "!"}) {
    bus_->publish(new_daemon_event("text_delta", {{"sessionId", "ses_1"}, {"delta", piece}}));
  }
  bus_->publish(new_daemon_event("text_delta", {{"sessionId", "ses_other"}, {"delta", "nope"}}));
  bus_->publish(new_daemon_event("turn_completed", {{"sessionId", "ses_1"}}));

  std::vector<json> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : frames("chat.reply")) got.push_back(f);
    return !got.empty() && got.back()["phase"] == "finish";
  }));
  ASSERT_EQ(got.size(), 3u) << json(got).dump();
  EXPECT_EQ(got[0]["phase"], "start");
  EXPECT_EQ(got[0]["chatId"], "chat_1");
  EXPECT_EQ(got[0]["threadId"], "th_9");
  std::vector<json> deltas;
  for (const auto& f : got)
    if (f["phase"] == "delta") deltas.push_back(f);
  ASSERT_EQ(deltas.size(), 1u) << json(got).dump();  // three pieces, one batch
  EXPECT_EQ(deltas[0]["text"], "Hello!");
  EXPECT_EQ(deltas[0]["deltaKind"], "text");
  EXPECT_EQ(got.back()["text"], "Hello!");
  const auto recorded = store_->list_connector_events("team_a", "con_1", 10);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].direction, ConnectorEventDirection::Outbound);
  EXPECT_EQ(recorded[0].summary, "Hello!");
  // The relay has ended: the same target may be attached again.
  EXPECT_TRUE(eventually([&] { return !run(s->attach(req)).contains("alreadyAttached"); }));
}

// A relay that missed events asks the session store how the watched turn ended.
TEST_F(ConnectorStreamsTest, AfterMissedEventsTheStoredTurnStatusDecides) {
  make_default_team();
  connector({ConnectorCapability::Reply}, json{{"outboundTopic", "chat.reply"}});
  struct Case {
    std::string status;
    std::string phase;
  };
  const std::vector<Case> cases = {{"completed", "finish"}, {"failed", "error"}, {"stopped", "error"}};
  // A bus too small for the flood below: the relay's subscription falls behind.
  auto [control, unused] = rt::broadcast::channel<DaemonEvent>(2);
  auto tiny = EventBus::over(control);
  auto orch = orchestrator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto session = run(sessions_->create_session("s", std::string(test::kLead)));
    run(sessions_->create_turn(session::TurnRecord{"turn_" + c.status, session.id, c.status, 1, {}, {}}));
    auto frames_seen = std::make_shared<test::EventRecorder>();
    ConnectorStreamTiming timing;
    timing.flush_interval = std::chrono::seconds(30);
    auto s = std::make_shared<ConnectorStreams>(store_, tiny, frames_seen, nullptr, orch, timing);
    run(s->attach(AttachStreamRequest{"con_1", "team_a", session.id, "turn_" + c.status, json("chat_" + c.status)}));
    // Nothing of the watched turn arrives: only the lost events can have told its end.
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < 64; ++i) tiny->publish(new_daemon_event("text_delta", {{"sessionId", "ses_other"}, {"delta", "x"}}));
      return frames_seen->count("chat.reply") >= 2;
    }));
    const auto events = frames_seen->events();
    EXPECT_EQ(json::parse(events.back().payloadJson)["phase"], c.phase);
  }
}

}  // namespace
}  // namespace vq::team
