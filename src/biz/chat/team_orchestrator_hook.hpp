#pragma once
// What the chat runtime tells the team orchestrator about turns: every steer a turn took and
// stored, and a report of every completed, paused or stopped turn whose prompt size is known.
// The runtime awaits both calls; a failure is only logged and never changes the turn.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::chat {

// One steer as stored at a step boundary.
struct MirroredSteer {
  std::string session_id;
  std::string turn_id;
  std::string steer_id;
  std::string message_id;  // the stored user message
  std::string content;
  std::optional<std::string> source;
  std::vector<std::string> attachment_ids;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;  // only a team scope id
};

// A turn at its end.
struct TeamTurnReport {
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string turn_id;
  std::string status;  // "completed", "paused_for_user_ask", "stopped"
  std::uint64_t last_prompt_tokens = 0;
  std::shared_ptr<const std::vector<ToolDefinition>> tool_definitions;  // the turn's own, shared
  std::optional<std::string> team_id;  // only a team scope id
  std::optional<std::string> project_id;
  std::string model_id;
  std::optional<std::string> provider_instance_id;
  std::optional<std::uint64_t> context_window;
  std::uint64_t step_index = 0;
};

class TeamOrchestratorHook {
 public:
  virtual ~TeamOrchestratorHook() = default;
  virtual rt::Task<void> mirror_steer(MirroredSteer steer) = 0;
  virtual rt::Task<void> take_team_report(TeamTurnReport report) = 0;
};

}  // namespace vq::chat
