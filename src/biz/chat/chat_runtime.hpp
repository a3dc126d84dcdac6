#pragma once
// What the HTTP faces need of the chat runtime: start a turn (from plain text or from structured
// content), stop a session's running turn.
// Failures are Error texts with a bracketed code, e.g.
// "[CONFLICT] session already has an active turn".
#include <optional>
#include <string>
#include <vector>

#include "biz/chat/attachment_store.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"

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
};

}  // namespace vq::chat
