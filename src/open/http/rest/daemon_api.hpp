#pragma once
// The daemon routes: who the daemon is, how it is doing (pools, event bus, hot spots, runtime),
// its settings document and the storage clean-up on demand.
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet daemon_api_routes();

}  // namespace vq::http
