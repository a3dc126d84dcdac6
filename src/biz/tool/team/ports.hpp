#pragma once
// What the session, connector and schedule tools need of the team orchestrator and of the team
// automation store. The orchestrator is made after the tool services, so start-up puts it into
// three set-once slots afterwards; the tools hold adapters that look the port up at each call
// and fail with "[UNAVAILABLE] ... is not initialized" while the slot is empty.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/team/automation.hpp"

namespace vq::tool {

struct TopicSpawnRequest {
  std::string team_id;
  std::string agent_id;
  std::string topic_title;
  std::string prompt;
  std::vector<std::string> file_scopes;
  std::optional<std::string> origin_channel_id;
  std::string parent_session_id;
  std::optional<std::string> source_mail_id;
  std::optional<std::string> reply_to_agent_id;
};

struct AgentMail {
  std::string mail_id;
  std::optional<std::string> team_id;
  std::string sender_agent_id;
  std::string sender_session_id;
  std::string recipient_agent_id;
  std::string kind;  // "request", "reply" or "notice"
  std::string content;
  std::optional<std::string> reply_to_mail_id;
  std::optional<std::string> notice_key;
  std::optional<std::string> summary;
  std::string delivery_mode;  // "steer" or "queue"
};

// The orchestrator's sessions, topics and mail. Failures throw vq::Error.
class TopicSpawner {
 public:
  virtual ~TopicSpawner() = default;
  // {"sessionId", "agentId", "status", "waitingOnLease"}
  virtual rt::Task<nlohmann::json> spawn_topic(TopicSpawnRequest request) = 0;
  virtual rt::Task<nlohmann::json> list_sessions(std::optional<std::string> team_id,
                                                 std::optional<std::string> agent_id) = 0;
  virtual rt::Task<nlohmann::json> read_session(std::optional<std::string> team_id, std::string session_id,
                                                std::uint32_t limit) = 0;
  virtual rt::Task<nlohmann::json> send_session_message(std::optional<std::string> team_id,
                                                        std::optional<std::string> target_session_id,
                                                        std::optional<std::string> target_agent_id, std::string message,
                                                        std::string sender_agent_id) = 0;
  virtual rt::Task<nlohmann::json> send_mail(AgentMail mail) = 0;
};

class ConnectorStreamPort {
 public:
  virtual ~ConnectorStreamPort() = default;
  virtual rt::Task<nlohmann::json> attach(std::string team_id, std::string session_id, std::string agent_id,
                                          std::string connector_id, std::string target) = 0;
};

class ScheduleTriggerPort {
 public:
  virtual ~ScheduleTriggerPort() = default;
  // Checks the name, expression, time zone and template and sets the next run time.
  virtual void validate(team::TeamSchedule& schedule) = 0;
  // The run record of a manual run.
  virtual rt::Task<team::ScheduleRun> trigger(std::string team_id, std::string schedule_id) = 0;
};

// The team automation store as these tools use it. Calls block; failures throw vq::Error.
class AutomationRecords {
 public:
  virtual ~AutomationRecords() = default;
  virtual std::vector<team::TeamSchedule> list_schedules(const std::optional<std::string>& team_id) = 0;
  virtual std::optional<team::TeamSchedule> get_schedule(const std::string& team_id, const std::string& id) = 0;
  virtual void upsert_schedule(const team::TeamSchedule& schedule) = 0;
  virtual void delete_schedule(const std::string& team_id, const std::string& id) = 0;
  virtual std::vector<team::ScheduleRun> list_schedule_runs(const std::string& team_id, const std::string& id,
                                                            std::uint32_t limit) = 0;
  // All teams' connectors when no team is given.
  virtual std::vector<team::TeamConnector> list_connectors(const std::optional<std::string>& team_id) = 0;
  virtual std::optional<team::TeamConnector> get_connector(const std::string& team_id, const std::string& id) = 0;
  virtual std::vector<team::ConnectorEvent> list_connector_events(const std::string& team_id,
                                                                  const std::string& connector_id,
                                                                  std::uint32_t limit) = 0;
  virtual void append_connector_event(const team::ConnectorEvent& event) = 0;
  // The session ids of a team's sessions, of one agent when given.
  virtual std::vector<std::string> team_session_ids(const std::string& team_id,
                                                    const std::optional<std::string>& agent_id) = 0;
};

// A cell filled once at start-up; reading is an acquire load.
template <class Port>
class PortSlot {
 public:
  explicit PortSlot(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<Port> get() const { return port_.load(std::memory_order_acquire); }
  // Throws vq::Error "<name> slot was already set" on a second fill.
  void set(std::shared_ptr<Port> port);

 private:
  std::string name_;
  std::atomic<std::shared_ptr<Port>> port_;
};

struct ToolPortSlots {
  std::shared_ptr<PortSlot<TopicSpawner>> topic_spawner = std::make_shared<PortSlot<TopicSpawner>>("topic spawner");
  std::shared_ptr<PortSlot<ConnectorStreamPort>> connector_stream =
      std::make_shared<PortSlot<ConnectorStreamPort>>("connector stream");
  std::shared_ptr<PortSlot<ScheduleTriggerPort>> schedule_trigger =
      std::make_shared<PortSlot<ScheduleTriggerPort>>("schedule trigger");
};

// Adapters that read their slot at each call.
std::shared_ptr<TopicSpawner> topic_spawner_adapter(std::shared_ptr<PortSlot<TopicSpawner>> slot);
std::shared_ptr<ConnectorStreamPort> connector_stream_adapter(std::shared_ptr<PortSlot<ConnectorStreamPort>> slot);
std::shared_ptr<ScheduleTriggerPort> schedule_trigger_adapter(std::shared_ptr<PortSlot<ScheduleTriggerPort>> slot);

}  // namespace vq::tool
