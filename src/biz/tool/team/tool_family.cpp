#include "biz/tool/team/tool_family.hpp"

#include <algorithm>

#include "common/util/unicode.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

class FamilyTool final : public BuiltinTool, public ContextBoundTool {
 public:
  FamilyTool(std::shared_ptr<const ToolFamily> family, ToolDefinition definition, bool bound)
      : family_(std::move(family)), definition_(std::move(definition)), bound_(bound) {}

  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }

  rt::Task<ToolOutput> execute(json arguments) const override {
    if (!bound_ && family_->requires_trusted_session(definition_.name))
      co_return tool_output_error("[UNAUTHENTICATED] tool '" + definition_.name + "' requires a trusted session",
                                  json::object());
    auto family = family_;  // kept alive while the call runs
    auto running = family->execute(definition_.name, std::move(arguments));
    co_return co_await std::move(running);
  }

  bool requires_trusted_session() const override { return family_->requires_trusted_session(definition_.name); }

  SharedTool for_call_context(const ToolCallContext& context) const override {
    // Only a session's call is trusted: a direct run of a tool binds a context without one.
    if (!context.session_id || trim(*context.session_id).empty()) return shared_from_this_tool();
    auto bound = family_->bind(context);
    if (!bound) return shared_from_this_tool();
    return std::make_shared<FamilyTool>(std::move(bound), definition_, true);
  }

 private:
  SharedTool shared_from_this_tool() const {
    return std::make_shared<FamilyTool>(family_, definition_, bound_);
  }

  std::shared_ptr<const ToolFamily> family_;
  ToolDefinition definition_;
  bool bound_;
};

}  // namespace

std::vector<ToolDefinition> definitions_named(const ToolFamily& family, const std::vector<std::string>& names) {
  auto defs = family.definitions();
  std::erase_if(defs, [&](const ToolDefinition& d) { return std::find(names.begin(), names.end(), d.name) == names.end(); });
  return defs;
}

std::vector<SharedTool> family_registry_tools(std::shared_ptr<const ToolFamily> family) {
  std::vector<SharedTool> tools;
  for (auto& def : family->definitions()) tools.push_back(std::make_shared<FamilyTool>(family, std::move(def), false));
  return tools;
}

void register_first_come(CoreToolRegistry& registry, std::vector<SharedTool> tools) {
  for (auto& tool : tools) {
    if (registry_has_tool(registry, tool->name())) continue;
    registry.register_dynamic_tool(std::move(tool));
  }
}

ToolOutput unknown_family_tool(std::string_view family_word, std::string_view name) {
  return tool_output_error("[NOT_FOUND] unknown " + std::string(family_word) + " tool: " + std::string(name),
                           json::object());
}

json object_schema(json properties, std::vector<std::string> required) {
  json schema{{"type", "object"}, {"additionalProperties", false}};
  if (!properties.is_null()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json typed(std::string_view type) { return json{{"type", type}}; }

json described(std::string_view description) { return json{{"type", "string"}, {"description", description}}; }

}  // namespace vq::tool
