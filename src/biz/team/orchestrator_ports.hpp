#pragma once
// The three faces under which agent tools and the HTTP team API reach the team orchestrator,
// their request records, and the process-wide set-once slots that hold them.
//
//   auto& spawner = team::require_topic_spawner();   // "[UNAVAILABLE] topic spawner is not initialized"
//   nlohmann::json result = co_await spawner.send_mail(mail);
//
// Every operation returns the tool's JSON result or throws vq::Error with a bracketed code.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/team/automation.hpp"

namespace vq::team {

// The validated arguments of "@velquine.core:session.spawn_topic".
struct SpawnTopicRequest {
  std::string team_id;
  std::string agent_id;  // blank: the team's lead
  std::string title;
  std::string text;  // the user message of the topic's turn
  std::vector<std::string> file_scope;
  std::optional<std::string> origin_channel_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> source_mail_id;
  // The agent the topic's conclusion goes to as a reply mail (answering the source mail).
  std::optional<std::string> reply_to_agent_id;
};

struct SessionListRequest {
  std::optional<std::string> team_id;
  std::optional<std::string> agent_id;
};

struct SessionReadRequest {
  std::string session_id;
  std::optional<std::string> team_id;
  std::uint32_t limit = 50;
};

struct SessionMessageRequest {
  std::string content;
  std::optional<std::string> team_id;
  std::optional<std::string> session_id;  // the target session
  std::optional<std::string> agent_id;    // the target agent
  std::optional<std::string> sender_session_id;
};

enum class MailKind { Request, Reply, Notice };

// What the send_mail tool hands over; `silent` set makes a notice that does not wake the recipient.
struct MailRequest {
  struct SilentNotice {
    std::string notice_key;
    std::string summary;
  };
  std::string mail_id;
  std::string to_agent_id;
  std::string content;
  std::optional<std::string> from_agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> reply_to_mail_id;
  MailKind kind = MailKind::Request;
  std::optional<SilentNotice> silent;
  // A waking mail for a busy recipient: false steers it into the running turn, true queues it
  // behind that turn.
  bool queue_when_busy = false;
};

// "request", "reply", "notice"; none for any other text.
std::optional<MailKind> parse_mail_kind(std::string_view text);
std::string_view to_string(MailKind kind) noexcept;

class TopicSpawner {
 public:
  virtual ~TopicSpawner() = default;
  // {"session": TeamSession, "status": "running" | "waiting_lease", "waitingOnLease": bool}
  virtual rt::Task<nlohmann::json> spawn_topic(SpawnTopicRequest request) = 0;
  virtual rt::Task<nlohmann::json> session_list(SessionListRequest request) = 0;
  virtual rt::Task<nlohmann::json> session_read(SessionReadRequest request) = 0;
  virtual rt::Task<nlohmann::json> session_message_send(SessionMessageRequest request) = 0;
  virtual rt::Task<nlohmann::json> send_mail(MailRequest request) = 0;
};

// The validated arguments of "@velquine.core:connector.attach_stream".
struct AttachStreamRequest {
  std::string connector_id;
  std::string team_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<nlohmann::json> target;
};

class ConnectorStreamPort {
 public:
  virtual ~ConnectorStreamPort() = default;
  virtual rt::Task<nlohmann::json> attach_turn_stream(AttachStreamRequest request) = 0;
};

class ScheduleTriggerPort {
 public:
  virtual ~ScheduleTriggerPort() = default;
  // The schedule with trimmed texts and a fresh next run, ready to store.
  virtual rt::Task<TeamSchedule> prepare_schedule(TeamSchedule schedule, std::int64_t now_ms) = 0;
  // Runs the schedule now: "[NOT_FOUND] schedule '<id>' does not exist",
  // "[FAILED_PRECONDITION] schedule is disabled".
  virtual rt::Task<ScheduleRun> trigger_schedule(std::string team_id, std::string schedule_id) = 0;
};

// Set once each at start-up; a second set stops the process ("topic spawner slot was already set").
// The slots do not keep what they hold alive: the daemon's wiring owns it.
void set_topic_spawner(std::shared_ptr<TopicSpawner> spawner);
void set_connector_stream_port(std::shared_ptr<ConnectorStreamPort> port);
void set_schedule_trigger_port(std::shared_ptr<ScheduleTriggerPort> port);
// Null before the wiring.
std::shared_ptr<TopicSpawner> topic_spawner() noexcept;
std::shared_ptr<ConnectorStreamPort> connector_stream_port() noexcept;
std::shared_ptr<ScheduleTriggerPort> schedule_trigger_port() noexcept;
// "[UNAVAILABLE] topic spawner is not initialized", "[UNAVAILABLE] connector stream port is not
// initialized", "[UNAVAILABLE] schedule trigger port is not initialized".
std::shared_ptr<TopicSpawner> require_topic_spawner();
std::shared_ptr<ConnectorStreamPort> require_connector_stream_port();
std::shared_ptr<ScheduleTriggerPort> require_schedule_trigger_port();

}  // namespace vq::team
