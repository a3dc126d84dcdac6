// Binding a connector chat to a session's turn stream is the connector side's work
// (connector_stream.hpp); the orchestrator's face hands the request over.
#include "biz/team/connector_stream.hpp"
#include "biz/team/orchestrator.hpp"
#include "common/error.hpp"

namespace vq::team {

rt::Task<nlohmann::json> TeamChannelOrchestrator::attach_turn_stream(AttachStreamRequest request) {
  auto streams = installed_connector_streams();
  if (!streams) throw Error("[UNAVAILABLE] connector streams are not available in this daemon");
  co_return co_await streams->attach(std::move(request));
}

}  // namespace vq::team
