#include "biz/team/connector_inbound.hpp"

#include <gtest/gtest.h>

#include "common/util/base64.hpp"
#include "domain/event/event_bus.hpp"
#include "infra/attachment_store/attachment_store.hpp"
#include "team_fixture.hpp"

namespace vq::team {
namespace {

using nlohmann::json;

TeamConnector make_connector(std::string id, json scope, std::optional<std::string> identity = std::nullopt) {
  TeamConnector c;
  c.id = std::move(id);
  c.team_id = "team_a";
  c.plugin_id = "@acme.chat";
  c.name = "Chat " + c.id;
  c.capabilities = {ConnectorCapability::Ingress, ConnectorCapability::Reply};
  c.scope_config = std::move(scope);
  c.identity_id = std::move(identity);
  c.enabled = true;
  c.ingress_enabled = true;
  return c;
}

TEST(ConnectorInbound, ScopeAndTopicRules) {
  const auto scoped = make_connector("c1", {{"chatId", "g1"}});
  EXPECT_TRUE(scope_matches(scoped, json{{"groupId", "g1"}}));
  EXPECT_FALSE(scope_matches(scoped, json{{"chatId", "g2"}, {"groupId", "g1"}}));
  EXPECT_FALSE(scope_matches(scoped, std::nullopt));
  EXPECT_TRUE(scope_matches(make_connector("c2", json::object()), std::nullopt));

  auto vu = make_connector("c3", json::object());
  vu.plugin_id = "@mossfarl.vu";
  EXPECT_TRUE(inbound_topic_matches(vu, "vu.inbound", {}));
  vu.scope_config = {{"inboundTopic", "other.inbound"}};
  EXPECT_FALSE(inbound_topic_matches(vu, "vu.inbound", {}));
  extension::ExtensionManifest m;
  m.id = "@acme/chat";
  extension::ConnectorSpec spec;
  spec.host.inbound_events = {"chat.inbound"};
  m.connectors = {spec};
  EXPECT_TRUE(inbound_topic_matches(make_connector("c4", json::object()), "chat.inbound", {m}));
  EXPECT_FALSE(inbound_topic_matches(make_connector("c4", json::object()), "x.inbound", {m}));
}

TEST(ConnectorInbound, SelectionPrefersFilterKeysAndRefusesAmbiguity) {
  const json topic = {{"inboundTopic", "chat.inbound"}};
  auto keyed = make_connector("keyed", topic);
  keyed.scope_config["filterKey"] = "bot_1";
  const auto general = make_connector("general", topic);
  const json payload = {{"robotId", "bot_1"}, {"content", "hi"}};
  EXPECT_EQ(select_inbound_connector({keyed, general}, "chat.inbound", payload, {})->id, "keyed");
  EXPECT_EQ(select_inbound_connector({keyed, general}, "chat.inbound", json{{"robotId", "bot_2"}}, {})->id, "general");
  EXPECT_FALSE(select_inbound_connector({general, make_connector("general2", topic)}, "chat.inbound", payload, {}));
  const auto by_identity = make_connector("ident", topic, std::string("app_7"));
  EXPECT_FALSE(select_inbound_connector({by_identity}, "chat.inbound", payload, {}));
  EXPECT_EQ(select_inbound_connector({by_identity}, "chat.inbound", json{{"appId", "app_7"}}, {})->id, "ident");
}

class ConnectorIngestTest : public test::TeamFixture {};

TEST_F(ConnectorIngestTest, MessageBecomesOneLeadTurnAndItsAnswerGoesBack) {
  make_default_team();
  store_->upsert_connector(make_connector("con_1", {{"inboundTopic", "chat.inbound"}, {"outboundTopic", "chat.reply"}}));
  auto orch = orchestrator();
  const auto bus = EventBus::create();
  auto streams = std::make_shared<ConnectorStreams>(store_, bus, events_, nullptr, orch);
  orch->set_reply_relay(streams);

  InboundRequest request{"team_a", "con_1", "Ann", "  hello team ", std::string("u1"), std::string("m1"),
                         json{{"chatId", "chat_9"}, {"content", "hello team"}, {"threadId", "t5"}}};
  EXPECT_EQ(error_of(ingest_inbound(orch, nullptr,
                                    InboundRequest{"team_a", "missing", "Ann", "x", {}, {}, json::object()})),
            "[NOT_FOUND] connector 'missing' does not exist");
  const auto first = run(ingest_inbound(orch, nullptr, request));
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.event.summary, "hello team");
  EXPECT_EQ(first.event.actor_kind, "external");
  // The lead's session was idle: the turn started before the ingest answered.
  ASSERT_EQ(turns_->started().size(), 1u);
  const auto started = turns_->started()[0];
  EXPECT_EQ(first.turn_id, started.turn_id);
  const auto again = run(ingest_inbound(orch, nullptr, request));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.event.id, first.event.id);
  EXPECT_EQ(again.turn_id, started.turn_id);

  EXPECT_EQ(started.start.session_id, first.session_id);
  EXPECT_TRUE(started.start.message.starts_with("Chat con_1 收到 Ann 的消息：hello team\n\n<channel_context>\nteamId: team_a\n"))
      << started.start.message;
  EXPECT_NE(started.start.message.find("\nsourceTarget: chat_9\nthreadId=t5\n"), std::string::npos);
  EXPECT_NE(started.start.message.find("项目组成员: [agt_member (Member，Writer)]"), std::string::npos);

  // While the turn runs, its text and tool calls reach the chat; another turn's do not.
  const auto turn_event = [&](const char* name, json members, const std::string& turn_id) {
    members["sessionId"] = started.start.session_id;
    members["turnId"] = turn_id;
    bus->publish(new_daemon_event(name, members));
  };
  // (Deltas and tool events travel on different channels of the bus: each waits for the frame
  // before it, so that their order is the one they were published in.)
  turn_event("text_delta", {{"delta", "hi "}}, started.turn_id);
  turn_event("text_delta", {{"delta", "elsewhere"}}, "turn_other");
  events_->wait_for("chat.reply", 1);
  turn_event("tool_started", {{"toolName", "@velquine.core:shell.run"}, {"toolCallId", "call_1"}}, started.turn_id);
  events_->wait_for("chat.reply", 2);
  turn_event("tool_completed", {{"toolName", "@velquine.core:shell.run"}, {"toolCallId", "call_1"}, {"success", false}},
             started.turn_id);
  events_->wait_for("chat.reply", 3);
  turn_event("text_delta", {{"delta", "Ann"}}, started.turn_id);
  run(turns_->finish(started.start.session_id, "completed", "hi Ann"));
  events_->wait_for("chat.reply", 5);
  std::vector<json> frames;
  for (auto& e : events_->events())
    if (e.eventType == "chat.reply") frames.push_back(json::parse(e.payloadJson));
  ASSERT_EQ(frames.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"delta", "hi "}, {"tool_start", ""}, {"tool_result", ""}, {"delta", "Ann"}, {"finish", "hi Ann"}};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["phase"], expected[i].first) << frames[i].dump();
    EXPECT_EQ(frames[i]["text"], expected[i].second) << frames[i].dump();
    EXPECT_EQ(frames[i]["streamId"], frames[0]["streamId"]);  // one stream per turn
    EXPECT_EQ(frames[i]["chatId"], "chat_9");
    EXPECT_EQ(frames[i]["threadId"], "t5");
  }
  EXPECT_EQ(frames[0]["deltaKind"], "text");
  EXPECT_EQ(frames[1]["toolCallId"], "call_1");
  EXPECT_EQ(frames[2]["toolCallId"], "call_1");
  EXPECT_EQ(frames[2]["isError"], true);
}

// A turn that cannot start (for another reason than a busy session) fails the ingest, after the
// event has recorded the error beside its content.
TEST_F(ConnectorIngestTest, ATurnThatCannotStartFailsTheIngest) {
  make_default_team();
  store_->upsert_connector(make_connector("con_1", {{"inboundTopic", "chat.inbound"}}));
  auto orch = orchestrator();
  turns_->fail_next_start();
  EXPECT_EQ(error_of(ingest_inbound(orch, nullptr,
                                    InboundRequest{"team_a", "con_1", "Ann", "deploy done", {}, std::string("d1"),
                                                   json{{"content", "deploy done"}}})),
            "[INTERNAL] start refused");
  const auto event = store_->find_connector_event("team_a", "con_1", "d1");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, (json{{"content", "deploy done"}, {"errorMessage", "[INTERNAL] start refused"}}));
  EXPECT_EQ(event->trace_turn_id, std::nullopt);
  EXPECT_TRUE(turns_->started().empty());
}

// The bus path drops an event outside every scope before any connector is chosen; the ingest
// (the webhook's path too) refuses it before anything is recorded.
TEST_F(ConnectorIngestTest, ScopeDecidesOnBothPaths) {
  make_default_team();
  struct Case {
    json scope;
    json payload;
    bool in_scope;
  };
  const std::vector<Case> cases = {
      {json::object(), json::object(), true},
      {{{"chatId", "g1"}}, {{"groupId", "g1"}}, true},
      {{{"chatId", "g1"}}, {{"chatId", "g2"}, {"groupId", "g1"}}, false},
      {{{"chatId", " "}}, {{"chatId", "any"}}, true},
      {{{"repo", "acme/app"}}, {{"repo", " acme/app "}}, true},
      {{{"repo", "acme/app"}}, {{"repo", "acme/other"}}, false},
      {{{"repo", "acme/app"}, {"databaseId", "db1"}}, {{"repo", "acme/app"}}, false},
      {{{"feedUrl", "https://f/x"}}, nullptr, false},
  };
  auto orch = orchestrator();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.dump() + " / " + c.payload.dump());
    json scope = c.scope;
    scope["inboundTopic"] = "chat.inbound";
    const std::string id = "con_s" + std::to_string(n++);
    store_->upsert_connector(make_connector(id, scope));
    EXPECT_EQ(select_inbound_connector({make_connector(id, scope)}, "chat.inbound", c.payload, {}).has_value(),
              c.in_scope);
    const std::string error =
        error_of(ingest_inbound(orch, nullptr, InboundRequest{"team_a", id, "Ann", "hi", {}, {}, c.payload}));
    EXPECT_EQ(error, c.in_scope ? "" : "[FAILED_PRECONDITION] event is outside the connector scope");
    EXPECT_EQ(store_->list_connector_events("team_a", id, 10).size(), c.in_scope ? 1u : 0u);
  }
}

TEST_F(ConnectorIngestTest, AttachmentsAreStoredAndNamedToTheLead) {
  make_default_team();
  store_->upsert_connector(make_connector("con_1", {{"inboundTopic", "chat.inbound"}}));
  auto orch = orchestrator();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  json payload = {{"attachments",
                   {{{"dataBase64", "data:image/png;base64," + base64_encode(png)}, {"name", "screen"}},
                    {{"bytesBase64", base64_encode("log line")}, {"name", "build log.txt"}}}}};
  const auto result = run(ingest_inbound(orch, nullptr, InboundRequest{"team_a", "con_1", "Ann", "see files", {}, {}, payload}));
  EXPECT_EQ(result.event.external_meta->dump().find("Base64"), std::string::npos) << "the data never reaches the event log";
  EXPECT_EQ((*result.event.external_meta)["attachments"][1]["name"], "build log.txt");

  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 1; }));
  const auto start = turns_->started()[0].start;
  ASSERT_EQ(start.attachments.size(), 2u);
  EXPECT_EQ(start.attachments[0]["name"], "attachment.png");
  EXPECT_EQ(start.attachments[0]["mimeType"], "image/png");
  EXPECT_EQ(start.attachments[1]["sizeBytes"], 8);
  const auto bytes = attachments::read_stored_attachment(dir_.path(), start.attachments[0]["attachmentId"].get<std::string>()).bytes;
  EXPECT_EQ(bytes, png);
  const std::string hint = "workspaceAttachments: [incoming/01-attachment.png, incoming/02-build_log.txt]\n";
  EXPECT_NE(start.message.find("\n" + hint), std::string::npos) << start.message;
  EXPECT_TRUE(start.message.ends_with("无需重复调用 resource.download\n</channel_context>")) << start.message;
}

}  // namespace
}  // namespace vq::team
