#include <gtest/gtest.h>

#include "domain/tool/agent_self_tools.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

TEST(ToolDefinition, ListTextIsFixedByteForByte) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}};
  schema["required"] = Json::array({"b"});
  const std::vector<ToolDefinition> defs{
      {"t1", "say \"hi\"\\ \x01 — 你好", schema},
      {"t2", "", nullptr},
  };
  EXPECT_EQ(serialize_tool_definitions_json({}), "[]");
  EXPECT_EQ(serialize_tool_definitions_json(defs),
            "[{\"name\":\"t1\",\"description\":\"say \\\"hi\\\"\\\\ \\u0001 \xE2\x80\x94 \xE4\xBD\xA0\xE5\xA5\xBD\","
            "\"parametersSchema\":{\"properties\":{\"a\":{\"type\":\"integer\"},\"b\":{\"type\":\"string\"}},"
            "\"required\":[\"b\"],\"type\":\"object\"}},"
            "{\"name\":\"t2\",\"description\":\"\",\"parametersSchema\":null}]");
  json::Writer w;
  write_tool_definition(defs[1], w);
  EXPECT_EQ(w.take(), R"({"name":"t2","description":"","parametersSchema":null})");
}

std::vector<ToolDefinition> self_tools(std::vector<ToolDefinition> wrapped, std::optional<std::string> agent,
                                       std::vector<std::string> skills) {
  append_agent_self_tool_definitions(wrapped, agent, skills);
  return wrapped;
}

TEST(AgentSelfTools, FiveDefinitionsFollowTheWrappedOnes) {
  auto defs = self_tools({{"@velquine.core:shell.run", "d", Json::object()}}, std::nullopt, {});
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"@velquine.core:shell.run", "@velquine.core:agent.profile.read",
                                             "@velquine.core:agent.memory.read", "@velquine.core:agent.memory.write",
                                             "@velquine.core:agent.memory.recall", "@velquine.core:agent.profile.update"}));
  EXPECT_EQ(json::to_text(defs[1]),
            "{\"name\":\"@velquine.core:agent.profile.read\",\"description\":\"读取自己的持久化本体配置与真实技能/"
            "工具引用；必须显式传入当前会话智能体自身 agentId。\",\"parametersSchema\":{\"additionalProperties\":false,"
            "\"properties\":{\"agentId\":{\"description\":\"当前会话智能体自身 ID，必须传入当前会话智能体 ID\",\"type\":"
            "\"string\"}},\"required\":[\"agentId\"],\"type\":\"object\"}}");
  const Json& write = defs[3].parametersSchema;
  EXPECT_FALSE(write.contains("required"));
  EXPECT_EQ(json::dump(write["properties"]["contributionScore"]),
            R"({"description":"可选：综合贡献度（0.0 ~ 1.0）","maximum":1.0,"minimum":0.0,"type":"number"})");
  EXPECT_EQ(json::dump(write["properties"]["keySteps"]["items"]), R"({"type":"object"})");
  EXPECT_EQ(json::dump(defs[4].parametersSchema["properties"]["limit"]),
            R"({"description":"返回最大条数，默认 8","maximum":20,"minimum":1,"type":"integer"})");
  EXPECT_EQ(defs[2].parametersSchema["properties"]["tier"]["enum"], Json::array({"episodic", "semantic", "procedural"}));
}

TEST(AgentSelfTools, AgentIdDescriptionAndUpdateEnumerations) {
  auto bound = self_tools({}, "agt_1", {"skill.b", "skill.a"});
  for (int i : {0, 4}) {
    EXPECT_EQ(bound[i].parametersSchema["properties"]["agentId"]["description"], "当前会话智能体自身 ID，必须传 \"agt_1\"");
  }
  const Json& update = bound[4].parametersSchema["properties"];
  EXPECT_EQ(update["skills"]["items"]["enum"], Json::array({"skill.b", "skill.a"}));
  EXPECT_EQ(update["reason"], (Json{{"type", "string"}}));
  EXPECT_EQ(bound[4].parametersSchema["required"], Json::array({"agentId"}));

  auto unbound = self_tools({{"@velquine.core:agent.profile.update", "", nullptr}, {"a.tool", "", nullptr}}, std::nullopt, {});
  const Json& tools = unbound[6].parametersSchema["properties"]["tools"]["items"]["enum"];
  EXPECT_EQ(tools, Json::array({"@velquine.core:agent.memory.read", "@velquine.core:agent.memory.recall",
                                "@velquine.core:agent.memory.write", "@velquine.core:agent.profile.read",
                                "@velquine.core:agent.profile.update", "a.tool"}));
  EXPECT_EQ(unbound[6].parametersSchema["properties"]["skills"]["items"]["enum"], Json::array());
}

// Copies of a shared list read the one store they were made from; none reads as empty.
TEST(SharedToolDefinitions, CopiesShareOneListAndCompareByContent) {
  const SharedToolDefinitions none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none, SharedToolDefinitions(std::vector<ToolDefinition>{}));

  auto store = std::make_shared<const std::vector<ToolDefinition>>(
      std::vector<ToolDefinition>{{"a", "first", Json{{"type", "object"}}}, {"b", "second", nullptr}});
  const SharedToolDefinitions shared(store);
  const SharedToolDefinitions copy = shared;  // NOLINT: the copy is what is looked at
  EXPECT_EQ(&copy.list(), store.get());
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1].name, "b");
  std::vector<std::string> names;
  for (const auto& d : copy) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  // Lists made apart are equal by their definitions.
  const SharedToolDefinitions apart{ToolDefinition{"a", "first", Json{{"type", "object"}}},
                                    ToolDefinition{"b", "second", nullptr}};
  EXPECT_EQ(apart, shared);
  EXPECT_NE(apart, none);
  EXPECT_EQ(serialize_tool_definitions_json(apart), serialize_tool_definitions_json(*store));
}

}  // namespace
}  // namespace vq
