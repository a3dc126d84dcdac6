#pragma once
// "@velquine.core:tool.invoke": runs a long-tail tool for the model. The model names the target
// and passes its arguments (an object, or an object encoded as JSON text, even several times);
// the target must be one the session may use, its required arguments must be there, and the
// meta tool never invokes itself. Refusals are failed outputs the model reads.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::tool {

inline constexpr std::string_view kToolInvokeId = "@velquine.core:tool.invoke";
inline constexpr std::string_view kToolSearchId = "@velquine.core:tool.search";

// The one definition the requested name means among `definitions`, or none (no match, or
// several equally good ones).
std::optional<std::string> resolve_authorized_tool(const std::vector<ToolDefinition>& definitions,
                                                   std::string_view requested);

// Absent or null: {}; an object as it is; a string decoded as JSON text. The error text otherwise.
std::variant<nlohmann::json, std::string> normalize_invoke_arguments(const nlohmann::json* value);
std::variant<nlohmann::json, std::string> decode_arguments_json(std::string_view text, int depth);

// The real tool and arguments behind a tool.invoke call; none for any other call or when the
// target cannot be read.
std::optional<std::pair<std::string, nlohmann::json>> unwrap_tool_invoke_call(std::string_view name,
                                                                              const nlohmann::json& arguments);

// The ready-to-fill tool.invoke arguments for a tool.
nlohmann::json invoke_call_template(const ToolDefinition& definition);

// What tool.invoke decided before anything runs: a refusal, or the target and its arguments.
struct InvokeTarget {
  std::string tool_id;
  nlohmann::json arguments;
};
// `all`: the session's tool definitions; `authorised`: those the policy leaves. Throws vq::Error
// "invalid arguments for @velquine.core:tool.invoke: ..." for unreadable arguments.
std::variant<InvokeTarget, ToolOutput> plan_tool_invoke(const nlohmann::json& arguments,
                                                        const std::vector<ToolDefinition>& all,
                                                        const std::vector<ToolDefinition>& authorised);

}  // namespace vq::tool
