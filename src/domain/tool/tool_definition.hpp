#pragma once
// What a tool offers the model: its name, a description and the JSON Schema of its
// arguments. The text of a definition list is fixed byte for byte (the context estimate
// counts it and the agent store fingerprints it): keys "name", "description",
// "parametersSchema" in this order, the schema's object members in key order, compact.
#include <cstddef>
#include <initializer_list>
#include <memory>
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

// An immutable list of definitions whose copies share one store: a turn hands the same schemas
// to every model call without copying them. Reads like the vector it holds.
class SharedToolDefinitions {
 public:
  SharedToolDefinitions() = default;
  SharedToolDefinitions(std::vector<ToolDefinition> defs)  // NOLINT: implicit by design
      : defs_(std::make_shared<const std::vector<ToolDefinition>>(std::move(defs))) {}
  SharedToolDefinitions(std::initializer_list<ToolDefinition> defs)  // NOLINT
      : SharedToolDefinitions(std::vector<ToolDefinition>(defs)) {}
  explicit SharedToolDefinitions(std::shared_ptr<const std::vector<ToolDefinition>> defs) : defs_(std::move(defs)) {}

  const std::vector<ToolDefinition>& list() const { return defs_ ? *defs_ : none(); }
  operator const std::vector<ToolDefinition>&() const { return list(); }  // NOLINT: reads as the list
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  const ToolDefinition& operator[](std::size_t i) const { return list()[i]; }

  friend bool operator==(const SharedToolDefinitions& a, const SharedToolDefinitions& b) {
    return a.defs_ == b.defs_ || a.list() == b.list();
  }

 private:
  static const std::vector<ToolDefinition>& none() {
    static const std::vector<ToolDefinition> kNone;
    return kNone;
  }
  std::shared_ptr<const std::vector<ToolDefinition>> defs_;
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
