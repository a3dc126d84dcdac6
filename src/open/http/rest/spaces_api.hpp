#pragma once
// The capability snapshot of a space over REST: GET /api/v1/spaces/{space_id}/capabilities,
// GET /api/v1/spaces/capabilities and GET /api/rpc/space/capabilities/get (the default space).
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet space_capability_routes();
// The one space "space_default": GET /api/v1/space/list and POST /api/v1/space/ensure (confirm
// or rename; the name lives under "spaceName" of core/user.json).
RouteSet space_api_routes();

}  // namespace vq::http
