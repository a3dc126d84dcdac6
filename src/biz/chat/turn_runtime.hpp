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
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/chat/chat_runtime.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "biz/tool/tool_policy.hpp"
#include "biz/chat/turn_context.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/runtime/sync.hpp"
#include "domain/session/model_message.hpp"
#include "domain/session/model_request_usage_sink.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/draft_store/draft_store.hpp"

namespace vq::agent_memory {
class AgentMemoryStore;
}
namespace vq::compaction {
class CompactionService;
class IdleTracker;
}
namespace vq::tasks {
class TaskStore;
}

namespace vq::chat {

class TurnToolSets;

struct TurnRuntimeOptions {
  // Used as given when set; otherwise VELQUINE_MAX_STEPS_PER_TURN, else 64.
  std::optional<std::uint64_t> max_steps_per_turn;
  // A transient failure waits this times the retry count before the next attempt.
  std::chrono::milliseconds retry_delay_unit{400};
  // Where the agent and named workspaces live; none: the draft store's data directory.
  std::optional<std::filesystem::path> data_dir;
  // The turn's tool provider for its workspace and shared-asset roots, the session's project and
  // the turn's agent; unset: the core tools.
  std::function<std::shared_ptr<tool::CoreToolRegistry>(
      const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::optional<std::string>&,
      const std::optional<std::string>&)>
      tool_provider_factory;
  // Reuses a space's tool set from turn to turn while what it is made of is unchanged (made with
  // the tool policy and policy sources below); none: every turn makes its own.
  std::shared_ptr<TurnToolSets> tool_sets;
  // Whose memories the system prompt shows; none: no memory block.
  std::shared_ptr<agent_memory::AgentMemoryStore> memory_store;
  // The sessions' queues; none: queued input is never continued by the runtime.
  std::shared_ptr<session::SessionQueueRepository> queue;
  // Where queued attachments are read back; none: queued items with attachments cannot start.
  std::shared_ptr<AttachmentStore> attachments;
  // Disabled tools and the approval gate, attached to every turn's tool provider.
  std::shared_ptr<const tool::ToolCallPolicy> tool_policy;
  // Compacts a session before a call that reaches the hard watermark and after a context
  // overflow; none: turns never compact.
  std::shared_ptr<compaction::CompactionService> compaction;
  // Told of every turn's start (cancelling the session's idle compaction) and end.
  std::shared_ptr<compaction::IdleTracker> idle_tracker;
  // What the tool policy reads (disabled tools, configured providers); none: nothing is hidden.
  std::shared_ptr<const tool::ToolPolicySources> policy_sources;
  // Where every finished synchronous tool call is kept as a task; none: not kept.
  std::shared_ptr<tasks::TaskStore> task_store;
  // Told of every finished model request (usage analytics); none: nothing is recorded.
  std::shared_ptr<session::ModelRequestUsageSink> usage_sink;
};

// One input for a running turn, waiting for the turn's next step boundary.
struct PendingSteer {
  std::string steer_id;
  std::string text;
  std::optional<std::string> source;
  std::vector<ChatContentPart> parts;
  std::vector<std::string> attachment_ids;
  ModelMessage message;
  std::int64_t created_at_ms = 0;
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
struct TurnOffer;
struct TurnInputs;
class TurnInputsJoin;
class TeamOrchestratorHook;
struct WorkerEnd;

class TurnRuntime final : public ChatRuntime, public std::enable_shared_from_this<TurnRuntime> {
 public:
  TurnRuntime(std::shared_ptr<session::SessionRepository> sessions, std::shared_ptr<session::DraftStore> drafts,
              std::shared_ptr<model::ModelFactory> models, std::shared_ptr<EventPublisher> events,
              TurnRuntimeOptions options = {});

  rt::Task<std::string> start_chat_turn(ChatTurnStart start) override;
  rt::Task<std::string> chat_start(ChatStartRequest request) override;
  bool request_chat_stop(const std::string& session_id) override;
  rt::Task<SteerOutcome> steer_active_turn(SteerRequest request) override;
  rt::Task<std::optional<ExecutionContext>> lookup_execution_context(std::string project_id,
                                                                     std::string session_id) override;
  std::shared_ptr<session::SessionQueueRepository> session_queue_store() override { return options_.queue; }
  // The turn locks: a queue resumption serialises with turn starts and turn ends.
  rt::KeyedMutexes& session_queue_locks() override { return turn_locks_; }
  // A session whose turn still runs has its queue continued by that turn's end: a resumption
  // must not launch a second turn beside it (the launch would fail and freeze the queue).
  bool take_session_mark(const std::string& session_id) override { return session_has_active_turn(session_id); }
  rt::Task<std::string> start_queued_turn(ExecutionContext context, std::vector<ChatQueueItem> items) override;

  // Steers the running turn without degrading (mail and events of the team); returns the
  // steer id, e.g. "[CONFLICT] session has no active model turn".
  std::string steer_running_turn(const std::string& session_id, const std::string& content);
  // Queues the content behind the session's running turn (its end launches it); none when the
  // session runs no turn, so the caller may start one. "[UNAVAILABLE] …" without a queue.
  rt::Task<std::optional<ChatQueueItem>> queue_behind_running_turn(std::string session_id, std::string content);

  // A turn for an orchestrator event: "turn-task-" + event id, run at most once to completion.
  struct EventTurnRequest {
    std::string session_id;
    std::string event_id;
    std::string content;
    std::string model_id;
    std::optional<std::string> provider_instance_id;
    std::optional<std::string> space_id;
    std::optional<std::string> team_id;
    std::optional<std::string> tool_workspace;
    std::optional<std::string> shared_asset_dir;
  };
  rt::Task<std::string> start_event_turn(EventTurnRequest request);

  // Turns a left-over draft of a turn no worker runs any more into an assistant message
  // marked as interrupted; failures leave the draft for a later call.
  rt::Task<void> finalize_interrupted_draft(std::string session_id);

  // Checks the directories, remembers the session's execution context and prepares the turn.
  rt::Task<std::string> start_turn(StartTurnRequest request);
  // Registers, stores and announces the turn and spawns its worker; returns the turn id.
  rt::Task<std::string> prepare_turn(StartTurnRequest request);
  // True when the session has a turn that was not stopped.
  bool session_has_active_turn(const std::string& session_id);
  // Fired whenever a turn of the session ends (created when absent).
  std::shared_ptr<rt::Notify> turn_end_notifier(const std::string& session_id);
  // Removes the session's active-turn entry and cancels its turn (a team being removed); true
  // when there was one. The worker ends the turn as stopped.
  bool stop_active_turn(const std::string& session_id);
  // The sessions whose active turn belongs to the team.
  std::vector<std::string> active_turn_sessions_of_team(const std::string& team_id);
  // True when the session's live turn still holds the steer among its pending ones.
  bool has_pending_steer(const std::string& session_id, const std::string& steer_id);
  // The team orchestrator that turns started from now on tell of their steers and their end.
  // Held weakly: the orchestrator itself holds the runtime.
  void set_team_orchestrator_hook(std::weak_ptr<TeamOrchestratorHook> hook);

 private:
  friend struct TurnWorker;
  friend struct WorkerEnd;
  struct ActiveTurnEntry {
    std::string turn_id;
    rt::CancellationToken control;
    std::optional<std::string> team_id;
    std::vector<PendingSteer> pending_steers;
  };

  bool register_active_turn(const std::string& session_id, const std::string& turn_id,
                            const rt::CancellationToken& control, const std::optional<std::string>& team_id,
                            bool event_turn = false);
  // The running turn that takes steers, or "[CONFLICT] session has no active model turn".
  std::string active_turn_id(const std::string& session_id);
  // Appends the steer to the turn's entry and records it in the draft; the turn id.
  std::string push_pending_steer(const std::string& session_id, PendingSteer steer);
  // True when this turn's entry holds steers to take.
  bool has_pending_steers(const std::string& session_id, const std::string& turn_id);
  // Moves the pending steers of this turn's entry out while it takes steers.
  std::vector<PendingSteer> take_pending_steers(const std::string& session_id, const std::string& turn_id);
  // The steers of the turn that no boundary took (pending and orphaned ones).
  std::vector<PendingSteer> take_unconsumed_steers(const std::string& session_id, const std::string& turn_id);
  rt::Task<void> recycle_unconsumed_steers(std::string session_id, std::string turn_id);
  rt::Task<void> launch_next_queued_turn(std::string session_id, std::string status,
                                         std::vector<std::string> queue_item_ids, std::string turn_id,
                                         std::optional<std::string> error);
  // The turn input of reserved items, with their attachments loaded; the caller holds the lock.
  rt::Task<std::string> launch_queued_items(ExecutionContext context, std::vector<ChatQueueItem> items);
  rt::Task<std::string> queue_project_id(std::string session_id, std::optional<std::string> given);
  rt::Task<std::vector<FileDescriptor>> load_queued_attachments(std::vector<std::string> ids);
  bool worker_running(const std::string& turn_id);
  void remove_active_turn(const std::string& session_id, const std::string& turn_id);
  void notify_turn_end(const std::string& session_id);
  // At the end of a step without tool calls: false (the turn goes on) when the turn's entry
  // holds steers it can take; otherwise the entry is removed in the same registry lock.
  bool complete_unless_steered(const std::string& session_id, const std::string& turn_id);
  void remember_execution_context(const std::string& session_id, ExecutionContext context);
  std::vector<std::string> take_turn_queue_item_ids(const std::string& turn_id);
  void publish(std::string_view name, const nlohmann::json& payload) const;
  // Publishes an event already made (one whose payload was let go once written).
  void publish_event(DaemonEvent event) const;

  // The turn's offer, started as soon as the turn is accepted.
  static void start_turn_offer(std::shared_ptr<TurnRuntime> self, WorkerStart start,
                               std::shared_ptr<TurnInputsJoin> inputs);
  static TurnOffer prepare_turn_offer(TurnRuntime& self, const WorkerStart& s);
  // Spawned as soon as the offer is: it takes its inputs while the turn's start is stored and
  // goes on once `begun` says the turn was announced; it ends unheard when the start failed.
  static rt::Task<void> run_turn(std::shared_ptr<TurnRuntime> self, WorkerStart start,
                                 rt::oneshot::Receiver<TurnInputs> inputs, rt::oneshot::Receiver<bool> begun);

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
  // Steers of a stopped turn whose entry a new turn replaced, by (session id, turn id).
  std::map<std::pair<std::string, std::string>, std::vector<PendingSteer>> orphaned_steers_;
  // Turns whose worker has not ended yet (their drafts are theirs to settle).
  std::mutex workers_mutex_;
  std::set<std::string> running_workers_;
  std::mutex hook_mutex_;
  std::weak_ptr<TeamOrchestratorHook> team_hook_;
  std::mutex end_notifiers_mutex_;
  std::map<std::string, std::shared_ptr<rt::Notify>> end_notifiers_;
};

}  // namespace vq::chat
