#pragma once
// What the HTTP faces need of the chat runtime: start a turn, stop a session's running turn.
// Failures are Error texts with a bracketed code, e.g.
// "[CONFLICT] session already has an active turn".
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"

namespace vq::chat {

struct ChatTurnStart {
  std::string session_id;
  std::string content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> space_id;
};

class ChatRuntime {
 public:
  virtual ~ChatRuntime() = default;
  // Prepares and starts a turn; returns the new turn's id. The turn runs on and publishes its
  // events on the event bus after this returns.
  virtual rt::Task<std::string> start_chat_turn(ChatTurnStart start) = 0;
  // Cancels the session's running turn; true when there was one.
  virtual bool request_chat_stop(const std::string& session_id) = 0;
};

}  // namespace vq::chat
