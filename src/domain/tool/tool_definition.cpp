#include "domain/tool/tool_definition.hpp"

namespace vq {

void write_tool_definition(const ToolDefinition& def, json::Writer& w) { json::write(w, def); }

void write_tool_definition_list(const std::vector<ToolDefinition>& defs, json::Writer& w) { json::write(w, defs); }

std::string serialize_tool_definitions_json(const std::vector<ToolDefinition>& defs) {
  json::Writer w;
  w.reserve(128);
  write_tool_definition_list(defs, w);
  return w.take();
}

}  // namespace vq
