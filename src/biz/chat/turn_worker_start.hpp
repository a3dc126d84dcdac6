#pragma once
// What turn preparation hands to the turn worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "biz/chat/turn_context.hpp"
#include "biz/chat/turn_model_identity.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/sync.hpp"
#include "domain/agent/agent_memory.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/model/chat_model.hpp"
#include "domain/session/context_strategy.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::tool {
class CoreToolRegistry;
class RecallToolProvider;
}  // namespace vq::tool

namespace vq::chat {
class TeamOrchestratorHook;
}

namespace vq::chat {
struct WorkerStart {
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> agent_id;
  std::shared_ptr<ChatModel> model;
  std::string model_id;
  std::optional<std::string> provider_instance_id;
  std::string user_text;
  std::int64_t prepared_at_ms = 0;
  rt::CancellationToken control;
  // Where the turn's tools work.
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> shared_asset_root;
  // What the system prompt tells the model about the agent and its team.
  std::optional<AgentProfile> agent_profile;
  // Where the agent's profile is read from when none is given.
  std::optional<std::filesystem::path> agents_dir;
  std::optional<std::string> memory_agent_id;
  std::optional<std::string> team_context;
  // The session's project (an agent id, a space); none for a session outside any.
  std::optional<std::string> project_id;
  // The space the turn was started in, as the caller gave it.
  std::optional<std::string> space_id;
  // The turn's team, only when it is a team scope id.
  std::optional<std::string> team_id;
  // False when the input was not stored as a user message (event turns): the worker gives
  // `user_text` to the model itself.
  bool input_stored = true;
  // Told of each stored steer and given the turn's report at its end; none: nobody is told.
  std::shared_ptr<TeamOrchestratorHook> team_hook;
};

// What the model is offered besides the history: the turn's tool provider with its definitions,
// the agent profile, the system prompt and the model identity. It needs nothing of the history,
// so it is made on a blocking thread while the turn is stored and its history loads.
struct TurnOffer {
  std::shared_ptr<const tool::CoreToolRegistry> tools;
  std::shared_ptr<const tool::RecallToolProvider> recall;
  // Sorted by name; shared with the tool set a later turn may reuse (never null).
  std::shared_ptr<const std::vector<ToolDefinition>> tool_definitions =
      std::make_shared<const std::vector<ToolDefinition>>();
  // tool_definitions written once as the drivers' "tools" array (model::driver_tools_text).
  std::shared_ptr<const std::string> tools_text;
  std::optional<AgentProfile> agent_profile;
  std::string system_prompt;
  std::uint64_t prompt_and_tools_tokens = 0;  // their part of the context estimate
  std::uint64_t tools_tokens = 0;             // the tools' part alone
  std::vector<AgentMemory> memories;
  // The definite model of the turn and its context window.
  TurnModelIdentity identity;
  // The context settings of the check before the turn's first model call.
  std::optional<std::pair<ContextStrategy, std::optional<std::uint32_t>>> first_call_settings;
  // The error that ends the turn before its first step.
  std::optional<std::string> error;
};

// What the worker starts from: the history before the turn with the turn's own stored input,
// read and converted in the job that stores the turn's start, right after its commit (the
// session's lock keeps other turns from adding to it), and the turn's offer, made meanwhile
// by a job of its own. Either is missing when its job ended without it.
struct TurnInputs {
  std::optional<TurnHistoryRead> history;
  std::optional<TurnOffer> offer;
};
// Takes both parts from the jobs that make them; the one finishing last hands both to the
// worker at once, so the worker is woken once. When the last holder lets go first, what
// arrived is handed over.
class TurnInputsJoin {
 public:
  explicit TurnInputsJoin(rt::oneshot::Sender<TurnInputs> sender) : sender_(std::move(sender)) {}
  TurnInputsJoin(const TurnInputsJoin&) = delete;
  TurnInputsJoin& operator=(const TurnInputsJoin&) = delete;
  ~TurnInputsJoin();
  void put(TurnHistoryRead history);
  void put(TurnOffer offer);

 private:
  void hand_over_when_whole(std::unique_lock<std::mutex> lock);
  std::mutex mutex_;
  TurnInputs inputs_;
  bool handed_ = false;
  rt::oneshot::Sender<TurnInputs> sender_;
};

}  // namespace vq::chat
