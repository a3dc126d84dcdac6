#pragma once
// The bundles routes under /api/v1/plugins and /api/v1/extensions: the catalogue (also
// /api/v1/plugins/market), preview, install of a previewed bundle and removal, with the
// API token checked; and the fixed placeholder answers of the module (MCP configuration,
// skill channels, asset flows).
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet bundles_api_routes();

}  // namespace vq::http
