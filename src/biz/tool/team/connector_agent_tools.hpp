#pragma once
// The tools that connector extensions declare for agents. A turn sees them only for connectors
// mounted on its team, enabled and granted the tools capability; a call finds its connector,
// hands the connector's identity to the tool in the reserved argument
// "_velquineConnectorIdentityId" (every other "_velquine" key the model sent is dropped) and is
// recorded as an action event of that connector. They never run without a bound context.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"
#include "infra/team_db/automation_store.hpp"

namespace vq::tool {

struct ConnectorAgentServices {
  std::shared_ptr<team_db::TeamAutomationRepository> records;  // none: no connector is mounted anywhere
  // Whether an extension tool is a connector's agent tool.
  std::function<bool(std::string_view)> is_agent_tool;
};

// The extension tools with connector agent tools wrapped, and those of connectors not eligible
// on `team_id` (the turn's team scope project, if any) left out. Blocking (team database).
std::vector<SharedTool> place_connector_agent_tools(std::vector<SharedTool> extension_tools,
                                                    const ConnectorAgentServices& services,
                                                    const std::optional<std::string>& team_id);

// The team a call works for: the context's team; else the first team (in byte order) that has
// connectors and whose sessions of the context's agent hold the context's session; else a team
// scope project. Blocking (team database); listing failures only pass a team over.
std::optional<std::string> infer_call_team(team_db::TeamAutomationRepository* records, const ToolCallContext& context);

// The action event's summary of a call: "<tool> succeeded", "<tool> failed", or "<tool> failed: "
// with the message's lines joined by spaces, cut to 240 characters and "…".
std::string connector_action_summary(std::string_view tool, bool ok, const std::optional<std::string>& message);

// The arguments without "_velquine…" keys, with the identity under "_velquineConnectorIdentityId"
// when given. Non-objects pass unchanged.
nlohmann::json prepare_connector_arguments(nlohmann::json arguments, const std::optional<std::string>& identity_id);

}  // namespace vq::tool
