#pragma once
// The families that reach the team orchestrator: session, topic and mail tools (through the
// topic spawner), connector tools (the automation store and the connector stream port) and
// schedule tools (the automation store and the schedule trigger port). The orchestrator is made
// after the tool services, so each port is looked up in its start-up slot at every call; an empty
// slot fails with "[UNAVAILABLE] ... is not initialized". Bound, each family keeps only the
// automation scope of the call; cross-team requests are refused by the shared checks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "biz/team/orchestrator_ports.hpp"
#include "biz/tool/team/tool_family.hpp"
#include "domain/tool/team_checks.hpp"
#include "infra/team_db/automation_store.hpp"

namespace vq::tool {

// Where a family finds its port at call time (the start-up slot, or a test's fake).
template <class Port>
using PortSource = std::function<std::shared_ptr<Port>()>;

// The automation scope of a call: the trusted team (the context's, else a team-scope project;
// a turn's registry has put the team it inferred for the call there), agent, session and
// whether it is the Assistant's.
AutomationScope automation_scope_of(const ToolCallContext& context);

class SessionToolFamily final : public ToolFamily {
 public:
  explicit SessionToolFamily(PortSource<team::TopicSpawner> spawner = team::require_topic_spawner,
                             std::optional<AutomationScope> scope = {})
      : spawner_(std::move(spawner)), scope_(std::move(scope)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<SessionToolFamily>(spawner_, automation_scope_of(context));
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  PortSource<team::TopicSpawner> spawner_;
  std::optional<AutomationScope> scope_;
};

// The agent tool and skill ids that the installed extension of a connector's plugin declares
// for connectors, each list sorted without repeats.
using ConnectorAgentCapabilities =
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const std::string& plugin_id)>;

struct ConnectorToolServices {
  std::shared_ptr<team_db::TeamAutomationRepository> records;
  PortSource<team::ConnectorStreamPort> stream = team::require_connector_stream_port;
  ConnectorAgentCapabilities capabilities;  // none: no agent tools or skills listed
};

// The JSON summary of a connector in the connector tools' results.
nlohmann::json connector_summary(const team::TeamConnector& connector, const ConnectorAgentCapabilities& capabilities);

class ConnectorToolFamily final : public ToolFamily {
 public:
  explicit ConnectorToolFamily(ConnectorToolServices services, std::optional<AutomationScope> scope = {})
      : services_(std::move(services)), scope_(std::move(scope)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<ConnectorToolFamily>(services_, automation_scope_of(context));
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  ConnectorToolServices services_;
  std::optional<AutomationScope> scope_;
};

class ScheduleToolFamily final : public ToolFamily {
 public:
  ScheduleToolFamily(std::shared_ptr<team_db::TeamAutomationRepository> records,
                     PortSource<team::ScheduleTriggerPort> trigger = team::require_schedule_trigger_port,
                     std::optional<AutomationScope> scope = {})
      : records_(std::move(records)), trigger_(std::move(trigger)), scope_(std::move(scope)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<ScheduleToolFamily>(records_, trigger_, automation_scope_of(context));
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  std::shared_ptr<team_db::TeamAutomationRepository> records_;
  PortSource<team::ScheduleTriggerPort> trigger_;
  std::optional<AutomationScope> scope_;
};

}  // namespace vq::tool
