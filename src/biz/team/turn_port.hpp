#pragma once
// What the team orchestrator needs of the chat runtime: start, steer and watch turns, and the
// active-turn registry. The daemon hands it the chat runtime behind this face
// (chat_turn_port.hpp); tests hand it fakes.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::team {

struct TeamTurnStart {
  std::string session_id;
  std::string message;
  // Stored attachment descriptors of the message, as the attachment store names them.
  std::vector<nlohmann::json> attachments;
  std::optional<std::string> model;  // an agent's model preference; none: the session's own
  std::string space_id = "space_default";
  std::optional<std::string> workspace_root;
  std::optional<std::string> extra_system_prompt;
  std::optional<nlohmann::json> origin;  // origin metadata kept with the turn
  // "mail_…", "remind_…", "collab_…": a turn the system starts; reminders, collaboration messages
  // and topic completion notices run as the event turn "turn-task-" + request id.
  std::optional<std::string> request_id;
  std::optional<std::string> team_id;
};

class TeamTurnPort {
 public:
  virtual ~TeamTurnPort() = default;
  // The started turn id; "[CONFLICT] …" when the session already runs a turn.
  virtual rt::Task<std::string> start_turn(TeamTurnStart start) = 0;
  // Delivers the text into the session's running turn.
  virtual rt::Task<void> steer(std::string session_id, std::string text) = 0;
  // Puts the text into the session's queue behind its running turn, which starts it as the next
  // turn; the queue item's id, or none (nothing queued) when the session runs no turn.
  virtual rt::Task<std::optional<std::string>> queue_behind_running_turn(std::string session_id, std::string text) = 0;
  // True while the session runs a turn whose cancellation was not requested (a lookup only).
  virtual bool has_active_turn(const std::string& session_id) = 0;
  // Removes the session's entry and requests the cancellation of its turn; true when it had one.
  virtual bool stop_active_turn(const std::string& session_id) = 0;
  virtual std::vector<std::string> active_turn_sessions_of_team(const std::string& team_id) = 0;
  // Fired whenever a turn of the session ends; created when absent.
  virtual std::shared_ptr<rt::Notify> turn_end_notifier(const std::string& session_id) = 0;
};

}  // namespace vq::team
