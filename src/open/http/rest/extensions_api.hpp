#pragma once
// The extensions routes under /api/plugins, /api/v1/plugins, /api/extensions and
// /api/v1/extensions: list, load, unload and delete (by body or by path), answering
// {"error": text} on failure; the installed-driver table is rebuilt after every change.
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet extensions_api_routes();

}  // namespace vq::http
