#pragma once
// One tool family of a turn (team, member, knowledge, agent, session, connector, schedule and
// event tools) and how it joins the turn's registry. A family builds its definitions afresh,
// reports every failure as a failed output, and binds to a call's context by returning a new
// family; a call of a tool that needs a trusted session on a family that could not be bound is
// refused before the family runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/tool/core_tool_registry.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::tool {

class ToolFamily : public std::enable_shared_from_this<ToolFamily> {
 public:
  virtual ~ToolFamily() = default;
  virtual std::vector<ToolDefinition> definitions() const = 0;
  // Never throws for a tool's own failure: that is a failed output.
  virtual rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const = 0;
  // None: the family does not use the context.
  virtual std::shared_ptr<const ToolFamily> bind(const ToolCallContext&) const { return nullptr; }
  virtual bool requires_trusted_session(std::string_view) const { return false; }
};

// The definitions whose name is listed, in the family's order.
std::vector<ToolDefinition> definitions_named(const ToolFamily& family, const std::vector<std::string>& names);

// One registry tool per definition: the registry's bind binds the family to a session's call, and
// a trusted tool run without a bound family (also a direct run, which has no session) fails with
// "[UNAUTHENTICATED] tool '<id>' requires a trusted session".
std::vector<SharedTool> family_registry_tools(std::shared_ptr<const ToolFamily> family);

// Registers each tool whose name the registry does not know yet: the earlier provider answers a
// name that two define.
void register_first_come(CoreToolRegistry& registry, std::vector<SharedTool> tools);

// Runs `body`; a vq::Error (or any exception) it throws becomes a failed output with {} as value.
template <class F>
rt::Task<ToolOutput> family_call(F body) {
  std::optional<std::string> failure;
  try {
    co_return co_await body();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  co_return tool_output_error(*failure, nlohmann::json::object());
}

// "[NOT_FOUND] unknown <family> tool: <name>" as a failed output.
ToolOutput unknown_family_tool(std::string_view family_word, std::string_view name);
// An object schema without additional properties.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required = {});
// {"type": type}
nlohmann::json typed(std::string_view type);
// A string property with its description.
nlohmann::json described(std::string_view description);

}  // namespace vq::tool
