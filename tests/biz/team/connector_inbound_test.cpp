#include "biz/team/connector_inbound.hpp"

#include <gtest/gtest.h>

#include "domain/event/event_bus.hpp"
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
  auto streams = std::make_shared<ConnectorStreams>(store_, EventBus::create(), events_, nullptr, orch);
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
  const auto again = run(ingest_inbound(orch, nullptr, request));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.event.id, first.event.id);

  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 1; }));
  const auto started = turns_->started()[0];
  EXPECT_EQ(started.start.session_id, first.session_id);
  EXPECT_TRUE(started.start.message.starts_with("Chat con_1 收到 Ann 的消息：hello team\n\n<channel_context>\nteamId: team_a\n"))
      << started.start.message;
  EXPECT_NE(started.start.message.find("\nsourceTarget: chat_9\nthreadId=t5\n"), std::string::npos);
  EXPECT_NE(started.start.message.find("项目组成员: [agt_member (Member，Writer)]"), std::string::npos);

  run(turns_->finish(started.start.session_id, "completed", "hi Ann"));
  std::vector<DaemonEvent> frames;
  for (auto& e : events_->wait_for("chat.reply"))
    if (e.eventType == "chat.reply") frames.push_back(e);
  ASSERT_EQ(frames.size(), 1u);
  const json finish = json::parse(frames[0].payloadJson);
  EXPECT_EQ(finish["phase"], "finish");
  EXPECT_EQ(finish["text"], "hi Ann");
  EXPECT_EQ(finish["chatId"], "chat_9");
  EXPECT_EQ(finish["threadId"], "t5");
}

}  // namespace
}  // namespace vq::team
