#pragma once
// How the agent store's tool provider answers a streaming tool call: the agent profile and
// memory tools (in either id form) run through the provider's own execute and come back as a
// one-item text stream; every other tool goes to the provider it wraps, unchanged.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/tool/tool_output.hpp"

namespace vq::agent_store {

using vq::SingleTextStream;
using vq::ToolOutput;
using vq::ToolTextStream;

// True for the sixteen ids the agent store serves itself ("@velquine.core:agent.profile.read",
// "@velquine/core/agent.profile.read", ...), compared byte-wise.
bool is_agent_store_tool_id(std::string_view tool_id) noexcept;

// The provider's own execution (throws vq::Error for a failure) and the wrapped provider's
// streaming call (its result, or its failure thrown, passed on unchanged).
using ExecuteTool = std::function<ToolOutput(std::string_view tool_id, const nlohmann::json& arguments)>;
using CallTool =
    std::function<std::unique_ptr<ToolTextStream>(std::string_view tool_id, const nlohmann::json& arguments)>;

// A successful own output becomes a one-item stream of its value's JSON text ("null" when it
// cannot be written); an unsuccessful one throws vq::Error with its message, or
// "tool execution failed" when it has none.
std::unique_ptr<ToolTextStream> agent_store_call(std::string_view tool_id, const nlohmann::json& arguments,
                                                 const ExecuteTool& execute, const CallTool& wrapped_call);

}  // namespace vq::agent_store
