// An agent-bound turn's self-service tools: offered only for an agent, acting only on it.
#include "biz/tool/team/agent_self_tools.hpp"

#include <gtest/gtest.h>

#include "biz/tool/team/turn_tools.hpp"
#include "support/error_of.hpp"

#include "infra/agent_store/agent_store.hpp"
#include "support/scratch_dir.hpp"
#include "support/skill_listing.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;

// The agents folder under `data_dir` holding the agent "agt_self" (named "自己").
std::filesystem::path agents_with_self(const std::filesystem::path& data_dir) {
  const auto agents = agent_store::default_agents_dir(data_dir);
  AgentProfile p;
  p.id = "agt_self";
  p.name = "自己";
  p.likeness = "榜样";
  agent_store::save_agent_profile(agents, p, {}, std::nullopt);
  return agents;
}

TEST(AgentSelfTools, ReadOnlyTheSessionsOwnAgent) {
  test::ScopedSkillListing no_skills;
  test::ScratchDir dir;
  const auto agents = agents_with_self(dir.path());

  EXPECT_TRUE(agent_self_tools("  ", agents, {}).empty());
  const auto tools = agent_self_tools(" agt_self ", agents, {{"@velquine.core:file.list", "", json::object()}});
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t->name());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_NE(std::find(names.begin(), names.end(), "@velquine.core:agent.profile.read"), names.end());

  auto rt = rt::Runtime::create({.worker_threads = 1});
  SharedTool read;
  for (const auto& t : tools)
    if (t->name() == "@velquine.core:agent.profile.read") read = t;
  ToolCallContext context;
  context.session_id = "ses_1";
  auto bound = std::dynamic_pointer_cast<const ContextBoundTool>(read)->for_call_context(context);
  const ToolOutput own = rt->block_on(bound->execute(json{{"agentId", "agt_self"}}));
  ASSERT_TRUE(own.ok) << own.message.value_or("");
  EXPECT_NE(own.value.dump().find("自己"), std::string::npos);
  const ToolOutput other = rt->block_on(bound->execute(json{{"agentId", "agt_other"}}));
  EXPECT_FALSE(other.ok);
  EXPECT_NE(other.message.value_or("").find("PERMISSION_DENIED"), std::string::npos);
}

// The texts of a streaming call, drained.
std::vector<std::string> texts(std::unique_ptr<ToolTextStream> stream) {
  std::vector<std::string> out;
  while (auto t = stream->next()) out.push_back(*t);
  return out;
}

TEST(AgentSelfTools, StreamingCallsInTheTurnGoThroughTheAgentStore) {
  test::ScopedSkillListing no_skills;
  test::ScratchDir dir;
  const auto agents = agents_with_self(dir.path());
  auto registry = std::make_shared<CoreToolRegistry>(std::vector<SharedTool>{}, std::make_shared<ToolLimits>(),
                                                     ProviderToolHandles{}, nullptr);
  registry->resolve_as_composite();
  add_agent_self_tools(*registry, std::string("agt_self"), agents);

  auto rt = rt::Runtime::create({.worker_threads = 1});
  auto call = [&](std::string id, json args) { return rt->block_on(registry->call(std::move(id), std::move(args))); };
  const auto written = texts(call("@velquine/core/agent.memory.write", json{{"tier", "semantic"}, {"content", "tea"}}));
  ASSERT_EQ(written.size(), 1u);
  const std::string memory_id = json::parse(written[0])["item"]["id"];
  for (const char* id : {"@velquine.core:agent.memory.read", "@velquine/core/agent.memory.read"}) {
    const auto read = texts(call(id, json{{"id", memory_id}}));
    ASSERT_EQ(read.size(), 1u) << id;
    EXPECT_EQ(json::parse(read[0])["item"]["content"], "tea") << id;
  }
  EXPECT_EQ(test::error_of([&] { call("@velquine.core:agent.profile.read", json{{"agentId", "agt_other"}}); }),
            "[PERMISSION_DENIED] agentId must identify the current session agent");
  EXPECT_NE(texts(call("@velquine/core/agent.profile.read", json{{"agentId", "agt_self"}}))[0].find("自己"),
            std::string::npos);
}

}  // namespace
}  // namespace vq::tool
