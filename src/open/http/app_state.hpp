#pragma once
// The state shared by every HTTP handler: handles to the daemon's long-lived services, built
// once by the start-up code and bound to the router. The router and its middleware never
// look inside; each handler takes what it needs. A handle left empty means the service is
// not running in this process (tests build only what they exercise).
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vq {
class EventBus;
}
namespace vq::session {
class SessionRepository;
class DraftStore;
}  // namespace vq::session
namespace vq::chat {
class ChatRuntime;
}
namespace vq::feedback {
class ToolFeedbackService;
}

namespace vq::http {

struct AppState {
  std::filesystem::path data_dir;
  std::int64_t started_at_unix_ms = 0;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<session::DraftStore> drafts;
  std::shared_ptr<chat::ChatRuntime> chat;
  std::shared_ptr<feedback::ToolFeedbackService> feedback;
};

}  // namespace vq::http
