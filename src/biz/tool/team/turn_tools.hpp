#pragma once
// The assembly of a turn's tools beyond the core registry, in order of precedence: extension
// tools, agent tools, team knowledge, media, event, task and browser tools, session/topic/mail
// tools, then (with an automation store) connector and schedule tools, and last the team
// management tools for the Assistant's turns or the team member tools for every other agent,
// and after all of them the tools of the registered MCP servers ("mcp__<server>__<tool>").
// When two define one id the earlier answers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biz/tool/team/agent_tools.hpp"
#include "biz/tool/team/automation_tools.hpp"
#include "biz/tool/team/knowledge_tools.hpp"
#include "biz/tool/team/team_tools.hpp"

namespace vq::tool {

// The services every turn's families are built from; made once at start-up.
struct TurnToolServices {
  std::shared_ptr<AgentDirectory> agents;
  std::shared_ptr<EventPublisher> events;
  std::shared_ptr<team::TeamCatalogService> teams;
  std::shared_ptr<TeamMemberService> members;
  std::shared_ptr<team::TeamKnowledgeRepository> knowledge;
  std::shared_ptr<team_db::TeamAutomationRepository> automation;  // none: no connector and schedule tools
  std::shared_ptr<const ToolApprovalGate> approvals;
  ConnectorAgentCapabilities connector_capabilities;
  // Whether an extension tool is a connector's agent tool; none: extension tools pass as they are.
  std::function<bool(std::string_view)> is_connector_agent_tool;
};

// The tools a turn gets from elsewhere, placed by the assembly.
struct TurnToolGroups {
  std::vector<SharedTool> extension;
  std::vector<SharedTool> media;
  std::vector<SharedTool> task;
  std::vector<SharedTool> browser;
  std::vector<SharedTool> mcp;
};

// Registers the groups and the families into the turn's core registry, which from then on
// resolves names as the turn's one joined provider (resolve_as_composite). `project_id` is the
// session's project: exactly "__assistant__" gets team management, anything else team members;
// a team scope project is the team whose connectors' agent tools the turn sees. Blocking.
void assemble_turn_tools(CoreToolRegistry& registry, const TurnToolServices& services,
                         const std::optional<std::string>& project_id, TurnToolGroups groups);
// For a turn of an agent (a non-blank id): its self-service tools, after all others.
void add_agent_self_tools(CoreToolRegistry& registry, const std::optional<std::string>& agent_id,
                          const std::filesystem::path& agents_dir);

}  // namespace vq::tool
