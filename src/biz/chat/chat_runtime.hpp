#pragma once
// What the HTTP faces need of the chat runtime: start a turn (from plain text or from structured
// content), stop a session's running turn, steer a running turn.
// Failures are Error texts with a bracketed code, e.g.
// "[CONFLICT] session already has an active turn".
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "biz/chat/attachment_store.hpp"
#include "common/error.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/session/chat_queue.hpp"
#include "domain/session/model_selection.hpp"

namespace vq::session {
class SessionQueueRepository;
}

namespace vq::chat {

struct ChatTurnStart {
  std::string session_id;
  std::string content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> space_id;
};

// One part of a user message: a text, or an uploaded image or file named by its attachment id.
struct ChatContentPart {
  enum class Kind { text, image, file };
  Kind kind = Kind::text;
  std::string text;  // the text of a text part
  std::string attachment_id;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  friend bool operator==(const ChatContentPart&, const ChatContentPart&) = default;
};

// A turn started from structured content (the Connect chat stream).
struct ChatStartRequest {
  std::string session_id;
  std::string prompt;
  std::vector<ChatContentPart> parts;
  std::vector<FileDescriptor> files;  // one per attachment, resolved
  std::vector<std::string> queue_item_ids;
  std::string model;  // "group:<id>", a model id, or "" for the session's default
  std::optional<std::string> provider_instance;
  std::optional<std::string> wire_protocol;
  std::optional<std::string> space_id;
};

// Where and on which model a session's queued input runs when it becomes a turn.
struct ExecutionContext {
  std::string project_id;
  std::string session_id;
  std::optional<ModelSelection> model_target;
  std::optional<std::string> space_id;
  std::optional<std::string> team_id;
  std::optional<std::string> workspace_root;
  std::optional<std::string> shared_asset_root;
  std::optional<std::string> extra_system_prompt;
};

// The per-session queue locks of a process without its own chat runtime locks.
rt::KeyedMutexes& default_session_queue_locks();

// The selection a queued or steered turn carries for a context's model fields: "group:<id>"
// names a group; another model id a direct target with the provider instance and protocol;
// none for an empty model id without a provider instance, or fields that contradict each other.
std::optional<ModelSelection> context_model_selection(const std::string& model_id,
                                                      const std::optional<std::string>& provider_instance_id,
                                                      const std::optional<std::string>& wire_protocol);

struct SteerRequest {
  std::string session_id;
  std::optional<std::string> text;
  std::vector<ChatContentPart> parts;
  std::vector<FileDescriptor> files;  // one per attachment, parts first, then extra ids
  std::optional<ModelSelection> target;
  std::optional<std::string> source;  // echoed in "steer_pending"
  std::optional<std::string> tool_workspace;
  // Used only when the steer becomes a new turn.
  std::optional<ExecutionContext> context;
};

// Where a steer went: into the running turn, into a new turn, or into the session's queue.
struct SteerOutcome {
  enum class Status { steered, degraded_new_turn, degraded_queued };
  Status status = Status::steered;
  std::string steer_id;
  std::string session_id;
  std::string turn_id;                      // the running or the new turn; empty when queued
  std::optional<ChatQueueItem> queue_item;  // degraded_queued only
};

// {"status", "steerId", "sessionId"} with "turnId" (steered, degraded_new_turn) or
// "queueItem" (degraded_queued).
nlohmann::json steer_outcome_json(const SteerOutcome& outcome);

class ChatRuntime {
 public:
  virtual ~ChatRuntime() = default;
  // Prepares and starts a turn; returns the new turn's id. The turn runs on and publishes its
  // events on the event bus after this returns.
  virtual rt::Task<std::string> start_chat_turn(ChatTurnStart start) = 0;
  // Starts a turn of the session from structured content; returns the new turn's id. A runtime
  // that cannot take structured content refuses it.
  virtual rt::Task<std::string> chat_start(ChatStartRequest) {
    throw Error("[UNAVAILABLE] chat runtime does not start structured turns");
    co_return std::string();
  }
  // Cancels the session's running turn; true when there was one.
  virtual bool request_chat_stop(const std::string& session_id) = 0;

  // ---- queue continuation ----
  // The runtime's own queue store; none means the process-wide default store is used.
  virtual std::shared_ptr<session::SessionQueueRepository> session_queue_store() { return nullptr; }
  // Holding a session's lock serialises the continuations of that session's queue.
  virtual rt::KeyedMutexes& session_queue_locks() { return default_session_queue_locks(); }
  // Removes the session from the runtime's mark set; true when it was there (the runtime
  // continues that queue itself).
  virtual bool take_session_mark(const std::string& /*session_id*/) { return false; }
  // The session's known execution context, if any.
  virtual rt::Task<std::optional<ExecutionContext>> lookup_execution_context(std::string /*project_id*/,
                                                                             std::string /*session_id*/) {
    co_return std::nullopt;
  }
  // Starts a turn for reserved queue items (loading their attachments); returns its turn id.
  // The caller holds the session's lock of `session_queue_locks()`.
  virtual rt::Task<std::string> start_queued_turn(ExecutionContext context, std::vector<ChatQueueItem> items);
  // Steers the session's running turn, or degrades to a new turn or a queued item, e.g.
  // "[CONFLICT] session has no active model turn".
  virtual rt::Task<SteerOutcome> steer_active_turn(SteerRequest request) = 0;
};

}  // namespace vq::chat
