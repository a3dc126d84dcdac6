// The tools every agent has: the event tool, listing and recruiting agents, and the ask card.
#include "biz/tool/team/agent_tools.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "family_fixture.hpp"
#include "support/error_of.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
using test::error_of;

TEST(EventTool, EmitsOnlyAgentTopics) {
  struct Case {
    json args;
    std::string outcome;
    std::string topic;    // the published name, "" for nothing
    json payload;
  } cases[] = {
      {json{{"topic", "   "}}, "[INVALID_ARGUMENT] topic must not be empty", "", nullptr},
      {json{{"topic", 5}}, "[INVALID_ARGUMENT] invalid event arguments: ", "", nullptr},
      {json{{"topic", "x"}, {"extra", 1}}, "[INVALID_ARGUMENT] invalid event arguments: ", "", nullptr},
      {json{{"topic", " agent.a1.dm "}}, "ok", "agent.a1.dm", json::object()},
      {json{{"topic", "taskgraph.g.done"}, {"level", "warning"}}, "ok", "taskgraph.g.done", json{{"level", "warning"}}},
      {json{{"topic", "a.b"}, {"payload", json::array({1})}, {"level", "critical"}}, "ok", "a.b", json::array({1})},
      {json{{"topic", "a.b"}, {"payload", {{"level", "x"}, {"k", 1}}}, {"level", " debug "}}, "ok", "a.b",
       json{{"level", "debug"}, {"k", 1}}},
      // The daemon's own names are not the agents' to send.
      {json{{"topic", "turn_completed"}}, "[PERMISSION_DENIED] topic 'turn_completed' is reserved for the daemon's own events", "", nullptr},
      {json{{"topic", "task.updated"}}, "[PERMISSION_DENIED] topic 'task.updated' is reserved for the daemon's own events", "", nullptr},
      {json{{"topic", "team.deleted"}}, "[PERMISSION_DENIED] topic 'team.deleted' is reserved for the daemon's own events", "", nullptr},
      {json{{"topic", " queue_updated "}}, "[PERMISSION_DENIED] topic 'queue_updated' is reserved for the daemon's own events", "", nullptr},
      // Any other topic is the agents' own, with or without a dot, whatever it starts with.
      {json{{"topic", "build_done"}}, "ok", "build_done", json::object()},
      {json{{"topic", "team.alpha.ready"}}, "ok", "team.alpha.ready", json::object()},
      {json{{"topic", "task.updated.mine"}}, "ok", "task.updated.mine", json::object()},
  };
  test::FamilyRunner runner;
  for (const auto& c : cases) {
    auto bus = std::make_shared<test::RecordingPublisher>();
    auto family = std::make_shared<EventToolFamily>(bus);
    const ToolOutput out = runner.run(family, "@velquine.core:event.emit", c.args);
    const std::string outcome = out.ok ? "ok" : out.message.value_or("");
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.args;
    if (c.topic.empty()) {
      EXPECT_TRUE(bus->events.empty()) << c.args;
      continue;
    }
    ASSERT_EQ(bus->events.size(), 1u);
    EXPECT_EQ(bus->events[0].event, c.topic);
    EXPECT_EQ(bus->payload(0), c.payload);
    EXPECT_EQ(out.value, (json{{"emitted", true}, {"topic", c.topic}}));
  }
  auto family = std::make_shared<EventToolFamily>(nullptr);
  EXPECT_EQ(runner.outcome(family, "@velquine.core:event.other", json::object()),
            "[NOT_FOUND] unknown event tool: @velquine.core:event.other");
}

TEST(AgentTools, RecruitNamesAndDefaults) {
  struct Case {
    std::optional<std::string> name;
    std::string kept;
  } names[] = {{"  李白  ", "李白"}, {"张", "破局者"}, {"一二三四五", "破局者"}, {"李a", "破局者"}, {std::nullopt, "破局者"},
               {"诸葛孔明", "诸葛孔明"}};
  for (const auto& n : names) EXPECT_EQ(recruit_name(n.name), n.kept);

  const AgentProfile p = build_recruit_profile(json{{"roleModels", {" 苏轼 ", "", "Ada"}}});
  EXPECT_EQ(p.role_models, (std::vector<std::string>{"苏轼", "Ada"}));
  EXPECT_EQ(p.signature, "向苏轼、Ada学习，以洞察推动行动。");
  EXPECT_EQ(p.name, "破局者");
  EXPECT_EQ(p.likeness, "苏轼、Ada");
  EXPECT_TRUE(p.id.starts_with("agt_") && p.id.size() == 36) << p.id;
  ASSERT_TRUE(p.system_prompt);
  EXPECT_FALSE(p.system_prompt->empty());
  EXPECT_TRUE(p.avatar && p.avatar->starts_with("https://"));
  EXPECT_NE(build_recruit_profile(json{{"roleModels", {"A"}}}).id, build_recruit_profile(json{{"roleModels", {"A"}}}).id);
  const AgentProfile given =
      build_recruit_profile(json{{"roleModels", {"A"}}, {"signature", " s "}, {"systemPrompt", "p"}, {"desiredWork", "w"}});
  EXPECT_EQ(given.signature, " s ");
  EXPECT_EQ(given.system_prompt, "p");
  EXPECT_EQ(given.desired_work, "w");

  EXPECT_EQ(error_of([] { build_recruit_profile(json{{"roleModels", {" ", ""}}}); }),
            "[INVALID_ARGUMENT] roleModels requires at least one role model");
  EXPECT_EQ(error_of([] { build_recruit_profile(json::object()); }),
            "[INVALID_ARGUMENT] roleModels requires at least one role model");
  EXPECT_TRUE(error_of([] { build_recruit_profile(json{{"roleModels", "A"}}); })
                  .starts_with("[INVALID_ARGUMENT] invalid recruit arguments: "));
}

TEST(AgentTools, AskCards) {
  const json two = json::array({{{"label", "A"}}, {{"label", "B"}, {"description", "b"}}});
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json{{"question", "Q?"}, {"options", json::array({{{"label", "A"}}})}},
       "[INVALID_ARGUMENT] ask requires a question and at least two non-empty options"},
      {json{{"question", "Q?"}, {"options", json::array({{{"label", "A"}}, {{"label", " "}}})}},
       "[INVALID_ARGUMENT] ask requires a question and at least two non-empty options"},
      {json{{"question", " "}, {"options", two}},
       "[INVALID_ARGUMENT] ask requires a question and at least two non-empty options"},
      {json{{"question", " "}, {"questions", json::array({{{"question", "1"}, {"options", two}},
                                                          {{"question", "2"}, {"options", two}}})}},
       "<no error>"},
      {json{{"question", "Q"}, {"options", two}, {"unknown", 1}}, "[INVALID_ARGUMENT] invalid ask arguments: "},
  };
  for (const auto& c : cases) {
    const std::string e = error_of([&] { build_ask_card(c.args); });
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.args;
  }
  const json card = build_ask_card(json{{"question", "Q"}, {"options", two}});
  EXPECT_EQ(card.at("status"), "awaiting_user_choice");
  EXPECT_EQ(card.at("allowCustom"), false);
  EXPECT_EQ(card.at("options").size(), 2u);
  EXPECT_FALSE(card.contains("questions"));
  const json batch =
      build_ask_card(json{{"questions", json::array({{{"id", "q1"}, {"question", "1"}, {"options", two}, {"multi", true}}})},
                          {"allowCustom", true}});
  EXPECT_EQ(batch.at("question"), "1");
  EXPECT_EQ(batch.at("questions").at(0).at("multi"), true);
}

class MemoryDirectory final : public AgentDirectory {
 public:
  std::vector<AgentProfile> agents;
  std::vector<AgentProfile> list_agents(const std::optional<std::string>&) override { return agents; }
  void create_agent(const AgentProfile& p, const std::optional<std::string>&) override { agents.push_back(p); }
};

TEST(AgentTools, ListAndRecruitThroughTheDirectory) {
  auto directory = std::make_shared<MemoryDirectory>();
  auto family = std::make_shared<AgentToolFamily>(directory, std::nullopt);
  test::FamilyRunner runner;
  const ToolOutput recruited =
      runner.run(family, "@velquine.core:agent.recruit", json{{"roleModels", {"鲁迅"}}, {"name", "周树"}});
  ASSERT_TRUE(recruited.ok) << recruited.message.value_or("");
  EXPECT_EQ(recruited.value.at("agent").at("name"), "周树");
  const ToolOutput listed = runner.run(family, "@velquine.core:agent.list", json::object());
  ASSERT_EQ(listed.value.at("agents").size(), 1u);
  EXPECT_EQ(listed.value.at("agents").at(0).at("roleModels"), json::array({"鲁迅"}));
  EXPECT_EQ(listed.value.at("agents").at(0).at("status"), nullptr);
  // The agent tools need no context and are never refused unbound.
  EXPECT_EQ(runner.outcome(family, "@velquine.core:ask", json{{"question", "Q"}, {"options", {{{"label", "a"}}, {{"label", "b"}}}}}),
            "ok");
  EXPECT_EQ(runner.outcome(family, "@velquine.core:agent.fire", json::object()),
            "[NOT_FOUND] unknown agent tool: @velquine.core:agent.fire");
}

}  // namespace
}  // namespace vq::tool
