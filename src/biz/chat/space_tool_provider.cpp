#include "biz/chat/space_tool_provider.hpp"

namespace vq::chat {

SpaceToolProvider resolve_tool_provider(const ToolProviderResolver& resolver, const std::optional<std::string>& key,
                                        ToolScopeUse use) {
  if (!resolver.workspace_path || !resolver.factory) return resolver.fixed_provider;
  return resolver.factory(*resolver.workspace_path, key, use);
}

std::vector<ToolDefinition> list_agent_tool_definitions(const AgentStoreContext& context,
                                                        const std::optional<std::string>& key) {
  auto provider = context.resolver ? resolve_tool_provider(*context.resolver, key, ToolScopeUse::list) : nullptr;
  return context.agent_tool_definitions(std::move(provider), key);
}

}  // namespace vq::chat
