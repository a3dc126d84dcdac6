#include "infra/agent_store/services.hpp"

#include "common/error.hpp"

#include <mutex>

namespace vq::agent_store {

std::unique_ptr<ToolTextStream> ToolProvider::call(std::string_view tool_name, const nlohmann::json& arguments,
                                                   const ToolCallContext& context) {
  return tool_output_into_result(ToolOutput{std::nullopt, execute(tool_name, arguments, context), true});
}

nlohmann::json EmptyToolProvider::execute(std::string_view tool_name, const nlohmann::json&, const ToolCallContext&) {
  fail("NOT_FOUND", "tool '" + std::string(tool_name) + "' not found");
}

namespace {

std::mutex g_services_mutex;
AgentStoreServices g_services;

}  // namespace

AgentStoreServices configure_agent_store_services(AgentStoreServices services) {
  std::lock_guard lock(g_services_mutex);
  std::swap(g_services, services);
  return services;
}

AgentStoreServices agent_store_services() {
  AgentStoreServices s;
  {
    std::lock_guard lock(g_services_mutex);
    s = g_services;
  }
  if (!s.installed_skills) {
    s.installed_skills = [](const auto&) -> std::vector<InstalledSkillPackage> {
      fail("UNAVAILABLE", "installed-skill listing not configured");
    };
  }
  if (!s.core_tools) {
    s.core_tools = [](const auto&) -> std::shared_ptr<ToolProvider> {
      fail("UNAVAILABLE", "agent tool registry not configured");
    };
  }
  return s;
}

}  // namespace vq::agent_store
