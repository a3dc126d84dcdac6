// An agent-bound turn's self-service tools: offered only for an agent, acting only on it.
#include "biz/tool/team/agent_self_tools.hpp"

#include <gtest/gtest.h>

#include "infra/agent_store/agent_store.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;

TEST(AgentSelfTools, ReadOnlyTheSessionsOwnAgent) {
  test::ScratchDir dir;
  const auto agents = agent_store::default_agents_dir(dir.path());
  AgentProfile p;
  p.id = "agt_self";
  p.name = "自己";
  p.likeness = "榜样";
  agent_store::save_agent_profile(agents, p, {}, std::nullopt);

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

}  // namespace
}  // namespace vq::tool
