#pragma once
// The vault sync routes: the desktop parks its encrypted vault envelope with the daemon and
// fetches it back. Both need the token.
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet vault_api_routes();

}  // namespace vq::http
