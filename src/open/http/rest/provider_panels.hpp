#pragma once
// The provider-driver panel routes: GET .../drivers/{driverId}/panel-asset and
// POST .../drivers/{driverId}/panel-action.
#include "open/http/server/router.hpp"

#include <memory>

namespace vq::http {

Task<Response> provider_panel_asset(std::shared_ptr<AppState> state, Request req);
Task<Response> provider_panel_action(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
