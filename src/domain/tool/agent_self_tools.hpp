#pragma once
// The five tools through which an agent reads and edits its own profile and memory
// during a turn: their names, descriptions (shown to the model) and argument schemas.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/tool/tool_definition.hpp"

namespace vq {

inline constexpr std::string_view kAgentProfileReadTool = "@velquine.core:agent.profile.read";
inline constexpr std::string_view kAgentMemoryReadTool = "@velquine.core:agent.memory.read";
inline constexpr std::string_view kAgentMemoryWriteTool = "@velquine.core:agent.memory.write";
inline constexpr std::string_view kAgentMemoryRecallTool = "@velquine.core:agent.memory.recall";
inline constexpr std::string_view kAgentProfileUpdateTool = "@velquine.core:agent.profile.update";

// Appends the five definitions to `defs` (which holds the wrapped provider's definitions).
// `agent_id` is the session's agent when the provider is bound to a turn; `skill_ids`
// is the skill catalogue in its order. The update tool's "tools" enumeration lists every
// definition before it plus itself, sorted, without repeats.
void append_agent_self_tool_definitions(std::vector<ToolDefinition>& defs, const std::optional<std::string>& agent_id,
                                        const std::vector<std::string>& skill_ids);

}  // namespace vq
