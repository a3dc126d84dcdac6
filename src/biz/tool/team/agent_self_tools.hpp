#pragma once
// An agent-bound turn's self-service tools: reading and updating the agent's own profile and
// reading, writing and recalling its own memories, served by the agent store. The profile
// update's tool list names the turn's tools, so these are placed after every other tool.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"

namespace vq::agent_store {
class ToolProvider;
}

namespace vq::tool {

// The five tools for `agent_id` (trimmed; none for a blank id) over the agents folder, offered
// after `turn_definitions`. Calls block on the agent store and run on the blocking pool.
// A tool set as the agent store sees it when it lists and checks an agent's tools: its
// definitions; running a tool through it is refused ("[NOT_FOUND] tool '<name>' not found").
std::shared_ptr<agent_store::ToolProvider> agent_store_tool_listing(std::vector<ToolDefinition> definitions);

std::vector<SharedTool> agent_self_tools(const std::string& agent_id, const std::filesystem::path& agents_dir,
                                         std::vector<ToolDefinition> turn_definitions);

}  // namespace vq::tool
