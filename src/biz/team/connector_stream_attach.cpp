// Binding a connector reply stream to a session's turn belongs to the connector side, which is
// not wired in this daemon yet: the tool answers that plainly instead of pretending to attach.
#include "biz/team/orchestrator.hpp"
#include "common/error.hpp"

namespace vq::team {

rt::Task<nlohmann::json> TeamChannelOrchestrator::attach_turn_stream(AttachStreamRequest) {
  throw Error("[UNAVAILABLE] connector streams are not available in this daemon");
  co_return nlohmann::json();
}

}  // namespace vq::team
