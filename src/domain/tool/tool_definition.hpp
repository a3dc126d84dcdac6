#pragma once
// What a tool offers the model: its name, a description and the JSON Schema of its
// arguments. The text of a definition list is fixed byte for byte (the context estimate
// counts it and the agent store fingerprints it): keys "name", "description",
// "parametersSchema" in this order, the schema's object members in key order, compact.
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parametersSchema;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

void write_tool_definition(const ToolDefinition& def, json::Writer& w);
void write_tool_definition_list(const std::vector<ToolDefinition>& defs, json::Writer& w);
// The list as compact text: "[" definitions joined by "," "]".
std::string serialize_tool_definitions_json(const std::vector<ToolDefinition>& defs);

template <>
struct json::Record<ToolDefinition> {
  using T = ToolDefinition;
  static constexpr std::string_view name = "ToolDefinition";
  static constexpr auto fields = std::tuple{json::req("name", &T::name), json::req("description", &T::description),
                                            json::req("parametersSchema", &T::parametersSchema)};
};

}  // namespace vq
