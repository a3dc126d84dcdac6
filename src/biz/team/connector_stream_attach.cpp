// Binding a connector chat to a session's turn stream is the connector side's work
// (connector_stream.hpp); the orchestrator's face hands the request to the side it was given.
#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/error.hpp"

namespace vq::team {

rt::Task<nlohmann::json> TeamChannelOrchestrator::attach_turn_stream(AttachStreamRequest request) {
  std::shared_ptr<ConnectorReplyRelay> side;
  {
    std::lock_guard lock(impl_->relay_mutex);
    side = impl_->relay;
  }
  if (!side) throw Error("[UNAVAILABLE] connector streams are not available in this daemon");
  co_return co_await side->attach(std::move(request));
}

}  // namespace vq::team
