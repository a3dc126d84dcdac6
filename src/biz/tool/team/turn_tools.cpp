#include "biz/tool/team/turn_tools.hpp"

#include "biz/tool/team/agent_self_tools.hpp"
#include "biz/tool/team/connector_agent_tools.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool {

namespace {

void add_family(CoreToolRegistry& registry, std::shared_ptr<const ToolFamily> family) {
  register_first_come(registry, family_registry_tools(std::move(family)));
}

}  // namespace

void assemble_turn_tools(CoreToolRegistry& registry, const TurnToolServices& services,
                         const std::optional<std::string>& project_id, TurnToolGroups groups) {
  registry.resolve_as_composite();
  registry.infer_team_with([records = services.automation](const ToolCallContext& context) {
    return infer_call_team(records.get(), context);
  });
  std::optional<std::string> team_id;
  if (project_id && layout::is_team_scope_id(*project_id)) team_id = std::string(trim(*project_id));
  register_first_come(registry, place_connector_agent_tools(std::move(groups.extension),
                                                            {services.automation, services.is_connector_agent_tool},
                                                            team_id));
  add_family(registry, std::make_shared<AgentToolFamily>(services.agents, project_id));
  add_family(registry, std::make_shared<KnowledgeToolFamily>(services.knowledge, services.events));
  register_first_come(registry, std::move(groups.media));
  add_family(registry, std::make_shared<EventToolFamily>(services.events));
  register_first_come(registry, std::move(groups.task));
  register_first_come(registry, std::move(groups.browser));
  add_family(registry, std::make_shared<SessionToolFamily>());
  if (services.automation) {
    ConnectorToolServices connectors;
    connectors.records = services.automation;
    connectors.capabilities = services.connector_capabilities;
    add_family(registry, std::make_shared<ConnectorToolFamily>(std::move(connectors)));
    add_family(registry, std::make_shared<ScheduleToolFamily>(services.automation));
  }
  if (project_id && *project_id == kAssistantProjectId) {
    add_family(registry, std::make_shared<TeamManagementFamily>(
                             TeamManagementServices{services.teams, services.events, services.approvals}));
  } else {
    add_family(registry, std::make_shared<TeamMemberFamily>(services.members));
  }
  register_first_come(registry, std::move(groups.mcp));
}

void add_agent_self_tools(CoreToolRegistry& registry, const std::optional<std::string>& agent_id,
                          const std::filesystem::path& agents_dir) {
  if (!agent_id) return;
  register_first_come(registry, agent_self_tools(*agent_id, agents_dir, core_tool_definitions(registry)));
}

}  // namespace vq::tool
