#include "infra/agent_store_tool_adapter.hpp"

#include <algorithm>
#include <array>

namespace vq::agent_store {

namespace {

constexpr std::array<std::string_view, 16> kOwnToolIds = {
    "@velquine.core:agent.profile.read",   "@velquine/core/agent.profile.read",
    "@velquine.core:agent.profile.update", "@velquine/core/agent.profile.update",
    "@velquine.core:agent.memory.read",    "@velquine/core/agent.memory.read",
    "@velquine.core:agent.memory.list",    "@velquine/core/agent.memory.list",
    "@velquine.core:agent.memory.get",     "@velquine/core/agent.memory.get",
    "@velquine.core:agent.memory.write",   "@velquine/core/agent.memory.write",
    "@velquine.core:agent.memory.save",    "@velquine/core/agent.memory.save",
    "@velquine.core:agent.memory.recall",  "@velquine/core/agent.memory.recall",
};

}  // namespace

bool is_agent_store_tool_id(std::string_view tool_id) noexcept {
  return std::find(kOwnToolIds.begin(), kOwnToolIds.end(), tool_id) != kOwnToolIds.end();
}

std::unique_ptr<ToolTextStream> agent_store_call(std::string_view tool_id, const nlohmann::json& arguments,
                                                 const ExecuteTool& execute, const CallTool& wrapped_call) {
  if (!is_agent_store_tool_id(tool_id)) return wrapped_call(tool_id, arguments);
  return tool_output_into_result(execute(tool_id, arguments));
}

}  // namespace vq::agent_store
