// The tools of a space outside a turn: one fixed provider without a workspace path, a fresh one
// per call with it, and the agent store's answer passed on word for word.
#include <gtest/gtest.h>

#include "biz/chat/space_tool_provider.hpp"
#include "common/error.hpp"

namespace vq::chat {
namespace {

SpaceToolProvider empty_provider() {
  return std::make_shared<const tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, nullptr,
                                                        tool::ProviderToolHandles{}, nullptr);
}

TEST(SpaceToolProvider, FixedWithoutWorkspaceFactoryPerCallWithIt) {
  auto fixed = empty_provider();
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  std::vector<ToolScopeUse> uses;
  ToolProviderResolver resolver;
  resolver.fixed_provider = fixed;
  resolver.factory = [&](const std::string& path, const std::optional<std::string>& key, ToolScopeUse use) {
    asked.emplace_back(path, key);
    uses.push_back(use);
    return empty_provider();
  };
  EXPECT_EQ(resolve_tool_provider(resolver, std::nullopt, ToolScopeUse::run), fixed);
  EXPECT_EQ(resolve_tool_provider(resolver, std::string("space_default"), ToolScopeUse::list), fixed);
  EXPECT_TRUE(asked.empty());

  resolver.workspace_path = "/w";
  auto first = resolve_tool_provider(resolver, std::string("space_default"), ToolScopeUse::run);
  auto second = resolve_tool_provider(resolver, std::string("space_default"), ToolScopeUse::list);
  resolve_tool_provider(resolver, std::nullopt, ToolScopeUse::run);
  EXPECT_NE(first, second);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::optional<std::string>>("/w", "space_default")));
  EXPECT_EQ(asked[2].second, std::nullopt);
  // The use reaches the factory as asked: only a run may make the workspace.
  EXPECT_EQ(uses, (std::vector<ToolScopeUse>{ToolScopeUse::run, ToolScopeUse::list, ToolScopeUse::run}));

  AgentStoreContext context;
  context.resolver = std::make_shared<const ToolProviderResolver>(resolver);
  context.agent_tool_definitions = [](SpaceToolProvider, const std::optional<std::string>&) -> std::vector<ToolDefinition> {
    throw Error("[INTERNAL] definitions of the space failed");
  };
  try {
    list_agent_tool_definitions(context, std::string("space_default"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "[INTERNAL] definitions of the space failed");
  }
}

}  // namespace
}  // namespace vq::chat
