#pragma once
// The chat runtime seen as the team orchestrator's turn port, and the daemon's orchestrator built
// over it with the built-in (or overridden) prompt documents.
#include <filesystem>
#include <memory>

#include "biz/team/orchestrator.hpp"
#include "biz/team/turn_port.hpp"

namespace vq {
class EventPublisher;
}
namespace vq::chat {
class TurnRuntime;
}
namespace vq::attachments {
class AttachmentStore;
}
namespace vq::session {
class SessionRepository;
}

namespace vq::team {

// Attachments named by a turn start are read back from `attachments`.
std::shared_ptr<TeamTurnPort> chat_turn_port(std::shared_ptr<chat::TurnRuntime> runtime,
                                             std::shared_ptr<attachments::AttachmentStore> attachments);

std::shared_ptr<TeamChannelOrchestrator> new_daemon_orchestrator(std::filesystem::path data_dir,
                                                                 std::shared_ptr<session::SessionRepository> sessions,
                                                                 std::shared_ptr<chat::TurnRuntime> runtime,
                                                                 std::shared_ptr<EventPublisher> events,
                                                                 ManifestLister manifests);

}  // namespace vq::team
