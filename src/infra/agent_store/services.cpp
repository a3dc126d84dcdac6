#include "infra/agent_store/services.hpp"

#include "common/error.hpp"

#include <mutex>

namespace vq::agent_store {

std::string tool_definitions_json(const std::vector<ToolDef>& defs) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (i) out += ',';
    nlohmann::ordered_json o;
    o["name"] = defs[i].name;
    o["description"] = defs[i].description;
    out += o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The schema is a generic value: its object members come out in key order.
    out.pop_back();
    out += ",\"parametersSchema\":";
    out += defs[i].parameters_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  out += ']';
  return out;
}

nlohmann::json EmptyToolProvider::execute(std::string_view tool_name, const nlohmann::json&, const ToolCallContext&) {
  fail("NOT_FOUND", "tool '" + std::string(tool_name) + "' not found");
}

namespace {

std::mutex g_services_mutex;
AgentStoreServices g_services;

}  // namespace

void configure_agent_store_services(AgentStoreServices services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(services);
}

AgentStoreServices agent_store_services() {
  AgentStoreServices s;
  {
    std::lock_guard lock(g_services_mutex);
    s = g_services;
  }
  if (!s.installed_skills) s.installed_skills = [](const auto&) { return std::vector<InstalledSkillPackage>{}; };
  if (!s.core_tools) s.core_tools = [](const auto&) { return std::make_shared<EmptyToolProvider>(); };
  return s;
}

}  // namespace vq::agent_store
