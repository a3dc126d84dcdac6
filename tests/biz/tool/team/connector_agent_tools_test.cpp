// Connector agent tools: which a turn sees, which connector a call belongs to, what the tool is
// handed, and the action event each call leaves.
#include "biz/tool/team/connector_agent_tools.hpp"

#include <gtest/gtest.h>

#include "biz/tool/team/turn_tools.hpp"
#include "family_fixture.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;

class EchoTool final : public BuiltinTool {
 public:
  EchoTool(std::string name, bool ok = true, std::string message = "") : name_(std::move(name)), ok_(ok), message_(std::move(message)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, "", json::object()}; }
  rt::Task<ToolOutput> execute(json arguments) const override {
    if (!ok_) co_return tool_output_error(message_, json::object());
    co_return ToolOutput{std::nullopt, arguments, true};
  }

 private:
  std::string name_;
  bool ok_;
  std::string message_;
};

using Connectors = test::FakeAutomationRecords;

team::TeamConnector mounted(std::string id, std::string plugin, bool tools, std::optional<std::string> identity) {
  team::TeamConnector c;
  c.id = std::move(id);
  c.team_id = "team_a";
  c.plugin_id = std::move(plugin);
  c.identity_id = std::move(identity);
  c.enabled = true;
  if (tools) c.capabilities = {team::ConnectorCapability::Tools};
  return c;
}

// The names a registry of the tools offers the model.
std::vector<std::string> names(const std::vector<SharedTool>& tools) {
  CoreToolRegistry registry(tools, nullptr, ProviderToolHandles{}, nullptr);
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

TEST(ConnectorAgentTools, VisibleOnlyForEligibleConnectorsOfTheTeam) {
  auto records = std::make_shared<Connectors>();
  records->connectors = {mounted("c1", "@org/chat", true, "id-1"), mounted("c2", "@org/mail", false, std::nullopt)};
  const ConnectorAgentServices services{records, [](std::string_view n) { return n.find("@org.") == 0; }};
  const std::vector<SharedTool> tools{std::make_shared<EchoTool>("@org.chat:send"), std::make_shared<EchoTool>("@org.mail:send"),
                                      std::make_shared<EchoTool>("@other.pkg:tool")};
  const auto in_team = place_connector_agent_tools(tools, services, std::string("team_a"));
  const auto outside = place_connector_agent_tools(tools, services, std::nullopt);
  EXPECT_EQ(names(in_team), (std::vector<std::string>{"@org.chat:send", "@other.pkg:tool"}));
  EXPECT_EQ(names(outside), (std::vector<std::string>{"@other.pkg:tool"}));

  // A hidden tool called by its name gets the connector's refusal, not "unknown tool".
  auto rt = rt::Runtime::create({.worker_threads = 1});
  const auto call = [&](const std::vector<SharedTool>& placed, std::optional<std::string> team, std::string name) {
    for (const auto& t : placed) {
      if (t->name() != name) continue;
      auto bound = std::dynamic_pointer_cast<const ContextBoundTool>(t)->for_call_context(
          test::call_context(std::move(team), "agt_1", std::nullopt));
      return rt->block_on(bound->execute(json::object())).message.value_or("");
    }
    return std::string("unknown tool");
  };
  EXPECT_EQ(call(in_team, "team_a", "@org.mail:send"),
            "[PERMISSION_DENIED] connector for '@org.mail' is disabled or lacks tools capability");
  EXPECT_EQ(call(outside, std::nullopt, "@org.chat:send"),
            "[UNAUTHENTICATED] connector agent tool requires a trusted project-group session");
  EXPECT_TRUE(records->events.empty());
}

TEST(ConnectorAgentTools, CallsCarryTheIdentityAndLeaveAnActionEvent) {
  auto records = std::make_shared<Connectors>();
  records->connectors = {mounted("c1", "@org/chat", true, "id-1")};
  const ConnectorAgentServices services{records, [](std::string_view) { return true; }};
  auto placed = place_connector_agent_tools({std::make_shared<EchoTool>("@org.chat:send")}, services, std::string("team_a"));
  ASSERT_EQ(placed.size(), 1u);
  auto context = test::call_context("team_a", " agt_1 ", std::nullopt);
  auto bound = std::dynamic_pointer_cast<const ContextBoundTool>(placed[0])->for_call_context(context);
  auto rt = rt::Runtime::create({.worker_threads = 1});
  const ToolOutput out =
      rt->block_on(bound->execute(json{{"text", "hi"}, {"_velquineConnectorIdentityId", "forged"}, {"_velquineX", 1}}));
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value, (json{{"text", "hi"}, {"_velquineConnectorIdentityId", "id-1"}}));
  ASSERT_EQ(records->events.size(), 1u);
  const auto& e = records->events[0];
  EXPECT_TRUE(e.id.starts_with("cev_"));
  EXPECT_EQ(e.connector_id, "c1");
  EXPECT_EQ(e.direction, team::ConnectorEventDirection::Action);
  EXPECT_EQ(e.summary, "@org.chat:send succeeded");
  EXPECT_EQ(e.actor_id, "agt_1");
  EXPECT_EQ(e.payload, (json{{"success", true}}));

  // Two eligible connectors of one plugin: no identity, no event, unless the call names one.
  records->connectors.push_back(mounted("c2", "@org/chat", true, "id-2"));
  records->events.clear();
  const ToolOutput anonymous = rt->block_on(bound->execute(json{{"_velquineConnectorIdentityId", "forged"}}));
  EXPECT_EQ(anonymous.value, json::object());
  EXPECT_TRUE(records->events.empty());
  const ToolOutput named = rt->block_on(bound->execute(json{{"connectorId", "c2"}}));
  EXPECT_EQ(named.value.at("_velquineConnectorIdentityId"), "id-2");
  EXPECT_EQ(rt->block_on(bound->execute(json{{"connectorId", "c9"}})).message,
            "[PERMISSION_DENIED] connector for '@org.chat' is not mounted on current project group");
  // Unbound, nothing runs.
  EXPECT_FALSE(rt->block_on(placed[0]->execute(json::object())).ok);
}

// A direct chat in a team member's own session names no team; the team whose sessions hold it
// (and that has connectors) is the team of every family of the turn, not only of the connector
// agent tools.
TEST(ConnectorAgentTools, TheInferredTeamReachesEveryFamily) {
  auto records = std::make_shared<Connectors>();
  records->connectors = {mounted("c1", "@org/chat", true, "id-1")};
  team_db::TeamSessionRecord row;
  row.session_id = "ses_1";
  row.team_id = "team_a";
  row.agent_id = "agt_1";
  records->team_sessions = {row};
  TurnToolServices services;
  services.automation = records;
  services.is_connector_agent_tool = [](std::string_view n) { return n.starts_with("@org."); };
  auto registry = std::make_shared<CoreToolRegistry>(std::vector<SharedTool>{}, nullptr, ProviderToolHandles{}, nullptr);
  TurnToolGroups groups;
  groups.extension = {std::make_shared<EchoTool>("@org.chat:send")};
  assemble_turn_tools(*registry, services, std::string("agt_1"), std::move(groups));
  auto rt = rt::Runtime::create({.worker_threads = 1});
  const auto run = [&](std::optional<std::string> session, const std::string& tool, json args) {
    auto context = test::call_context("agt_1", "agt_1", std::nullopt);
    context.session_id = std::move(session);
    auto bound = registry->bind(context);
    return rt->block_on(bound->execute(tool, std::move(args)));
  };
  const ToolOutput schedules = run("ses_1", "@velquine.core:schedule.list", json::object());
  ASSERT_TRUE(schedules.ok) << schedules.message.value_or("");
  EXPECT_EQ(schedules.value.at("teamId"), "team_a");
  const ToolOutput connectors = run("ses_1", "@velquine.core:connector.list", json::object());
  ASSERT_TRUE(connectors.ok) << connectors.message.value_or("");
  EXPECT_EQ(connectors.value.at("teamId"), "team_a");
  // The session family gets as far as the topic spawner (none in this test) with the team.
  EXPECT_EQ(run("ses_1", "@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", "p"}})
                .message.value_or("")
                .find("teamId is required"),
            std::string::npos);
  const ToolOutput sent = run("ses_1", "@org.chat:send", json::object());
  ASSERT_TRUE(sent.ok) << sent.message.value_or("");
  EXPECT_EQ(sent.value, (json{{"_velquineConnectorIdentityId", "id-1"}}));
  // A session no team holds gets no team.
  EXPECT_EQ(run("ses_9", "@velquine.core:schedule.list", json::object()).message,
            "[PERMISSION_DENIED] automation access requires a trusted team or Assistant context");
}

TEST(ConnectorAgentTools, ActionSummaries) {
  EXPECT_EQ(connector_action_summary("t", false, std::nullopt), "t failed");
  std::string long_message = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n" + std::string(98, 'c');
  const std::string summary = connector_action_summary("t", false, long_message);
  EXPECT_EQ(summary, "t failed: " + std::string(100, 'a') + " " + std::string(100, 'b') + " " + std::string(38, 'c') + "…");
  EXPECT_EQ(connector_action_summary("t", false, std::string("short")), "t failed: short");
  // A final newline ends the last line; it adds no blank.
  EXPECT_EQ(connector_action_summary("t", false, std::string("boom\n")), "t failed: boom");
  EXPECT_EQ(connector_action_summary("t", false, std::string("a\r\nb\r\n")), "t failed: a b");
  EXPECT_EQ(connector_action_summary("t", false, std::string("a\n\nb")), "t failed: a  b");
}

}  // namespace
}  // namespace vq::tool
