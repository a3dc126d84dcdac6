#pragma once
// The chat runtime that runs turns: it accepts one user input for a session, claims the
// session's single active-turn slot, stores the turn and the user message, and runs the turn
// on its own task: steps of streamed model calls (with retries of transient failures and a step
// limit), every stage published as events, the draft kept current, and at the end the
// assistant message with its usage metadata and ordered parts stored.
//
//   auto chat = std::make_shared<TurnRuntime>(sessions, drafts, model_factory, publisher);
//   std::string turn_id = co_await chat->start_chat_turn({session_id, "hello"});
//   chat->request_chat_stop(session_id);  // cancels the running turn
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/chat/chat_runtime.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/runtime/sync.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/draft_store/draft_store.hpp"

namespace vq::agent_memory {
class AgentMemoryStore;
}

namespace vq::chat {

struct TurnRuntimeOptions {
  // Used as given when set; otherwise VELQUINE_MAX_STEPS_PER_TURN, else 64.
  std::optional<std::uint64_t> max_steps_per_turn;
  // A transient failure waits this times the retry count before the next attempt.
  std::chrono::milliseconds retry_delay_unit{400};
  // Where the agent and named workspaces live; none: the draft store's data directory.
  std::optional<std::filesystem::path> data_dir;
  // The turn's tool provider for its workspace and shared-asset roots; unset: the core tools.
  std::function<std::shared_ptr<tool::CoreToolRegistry>(const std::filesystem::path&,
                                                        const std::optional<std::filesystem::path>&)>
      tool_provider_factory;
  // Whose memories the system prompt shows; none: no memory block.
  std::shared_ptr<agent_memory::AgentMemoryStore> memory_store;
};

// "incoming/" + the 1-based index (at least two digits) + "-" + the file name's last component
// with every character but ASCII letters, digits, "-", "." and "_" replaced by "_" (80 at most).
std::string incoming_attachment_name(std::size_t index, const std::string& file_name);

// The step limit from the environment's value: 64 when absent or not a number, else 1..512.
std::uint64_t step_limit_from_env(const std::optional<std::string>& value);

// One input to become a turn.
struct StartTurnRequest {
  std::string session_id;
  std::string content;
  std::vector<ChatContentPart> parts;  // ready-made content parts; empty: built from content and files
  std::vector<FileDescriptor> files;   // loaded attachments
  std::string model_id;
  std::optional<std::string> provider_instance_id;
  std::optional<std::string> wire_protocol;
  std::optional<std::string> space_id;
  std::optional<std::string> team_id;
  std::optional<std::string> team_context;
  std::optional<std::string> tool_workspace;
  std::optional<std::string> shared_asset_dir;
  std::optional<std::string> turn_id;
  std::optional<nlohmann::json> metadata;
  std::vector<std::string> queue_item_ids;
  bool append_user_message = true;
  bool turn_row_exists = false;
  bool take_session_lock = true;
};

struct WorkerStart;
struct TurnWorker;

class TurnRuntime final : public ChatRuntime, public std::enable_shared_from_this<TurnRuntime> {
 public:
  TurnRuntime(std::shared_ptr<session::SessionRepository> sessions, std::shared_ptr<session::DraftStore> drafts,
              std::shared_ptr<model::ModelFactory> models, std::shared_ptr<EventPublisher> events,
              TurnRuntimeOptions options = {});

  rt::Task<std::string> start_chat_turn(ChatTurnStart start) override;
  rt::Task<std::string> chat_start(ChatStartRequest request) override;
  bool request_chat_stop(const std::string& session_id) override;
  rt::Task<SteerOutcome> steer_active_turn(SteerRequest request) override;
  std::optional<ExecutionContext> lookup_execution_context(const std::string& project_id,
                                                           const std::string& session_id) override;

  // Checks the directories, remembers the session's execution context and prepares the turn.
  rt::Task<std::string> start_turn(StartTurnRequest request);
  // Registers, stores and announces the turn and spawns its worker; returns the turn id.
  rt::Task<std::string> prepare_turn(StartTurnRequest request);
  // True when the session has a turn that was not stopped.
  bool session_has_active_turn(const std::string& session_id);

 private:
  friend struct TurnWorker;
  struct ActiveTurnEntry {
    std::string turn_id;
    rt::CancellationToken control;
    std::optional<std::string> team_id;
  };

  bool register_active_turn(const std::string& session_id, const std::string& turn_id,
                            const rt::CancellationToken& control, const std::optional<std::string>& team_id);
  void remove_active_turn(const std::string& session_id, const std::string& turn_id);
  void remember_execution_context(const std::string& session_id, ExecutionContext context);
  std::vector<std::string> take_turn_queue_item_ids(const std::string& turn_id);
  void publish(std::string_view name, const nlohmann::json& payload) const;

  static rt::Task<void> run_turn(std::shared_ptr<TurnRuntime> self, WorkerStart start);

  std::shared_ptr<session::SessionRepository> sessions_;
  std::shared_ptr<session::DraftStore> drafts_;
  std::shared_ptr<model::ModelFactory> models_;
  std::shared_ptr<EventPublisher> events_;
  TurnRuntimeOptions options_;

  std::mutex registry_mutex_;
  std::map<std::string, ActiveTurnEntry> registry_;
  rt::KeyedMutexes turn_locks_;
  std::mutex context_mutex_;
  std::map<std::string, ExecutionContext> contexts_;
  std::mutex queue_ids_mutex_;
  std::map<std::string, std::vector<std::string>> queue_item_ids_;
};

}  // namespace vq::chat
