#pragma once
// The tools of a space for services outside a running turn (capability snapshots, renderer and
// UI-tool calls, task listings, the agent handlers): one resolver hands out the space's tool
// provider, and the agent store turns it into the definitions an agent of the space may use.
// Wired once at start-up and only read afterwards; safe from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::chat {

using SpaceToolProvider = std::shared_ptr<const tool::CoreToolRegistry>;

// What the space's tools are wanted for: a listing reads and leaves the disk as it found it (a
// space named by a caller gets no folder); a tool that runs gets its workspace folder made first.
enum class ToolScopeUse { list, run };

// The provider of a space's tools under the workspace path; may throw vq::Error (a workspace
// that cannot be made).
using SpaceToolProviderFactory = std::function<SpaceToolProvider(
    const std::string& workspace_path, const std::optional<std::string>& key, ToolScopeUse use)>;

struct ToolProviderResolver {
  SpaceToolProviderFactory factory;
  std::optional<std::string> workspace_path;
  // Handed out when there is no workspace path.
  SpaceToolProvider fixed_provider;
};

// The definitions an agent of the space may use over the given provider, or the error
// (vq::Error) of the agent store as it is.
using AgentToolDefinitionsOf =
    std::function<std::vector<ToolDefinition>(SpaceToolProvider provider, const std::optional<std::string>& key)>;

struct AgentStoreContext {
  AgentToolDefinitionsOf agent_tool_definitions;
  std::shared_ptr<const ToolProviderResolver> resolver;
};

// The fixed provider without a workspace path (the key unused), else a fresh provider of the
// factory for the path, the key and the use. Blocking (the factory prepares the workspace when
// a tool is to run, and starts the MCP servers the space's tools need); the factory's errors
// pass unchanged.
SpaceToolProvider resolve_tool_provider(const ToolProviderResolver& resolver, const std::optional<std::string>& key,
                                        ToolScopeUse use);
// The agent store's definitions over the space's provider; its error passes unchanged.
std::vector<ToolDefinition> list_agent_tool_definitions(const AgentStoreContext& context,
                                                        const std::optional<std::string>& key);

}  // namespace vq::chat
