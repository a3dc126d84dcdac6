#pragma once
// The daemon's route table: one function per module returning its routes, joined by
// build_router into the REST group (sets 1-17) and the stream group (sets 18-21). Every route
// needs the API token but the few that rest_group_routes lists; each module gives its routes
// the refusal form its clients read.
#include "open/http/server/router.hpp"

#include <memory>

namespace vq::http {

// REST group, in merge order.
RouteSet health_routes();
RouteSet openapi_routes();
RouteSet rpc_routes();
RouteSet daemon_routes();
RouteSet agents_routes();
RouteSet resources_routes();
RouteSet sessions_routes();
RouteSet compaction_routes();
RouteSet providers_routes();
RouteSet team_routes();  // crud, automation, webhooks, sessions, files, knowledge
RouteSet space_routes();
RouteSet feedback_routes();
RouteSet mobile_routes();
RouteSet vault_routes();
RouteSet task_routes();
// Stream group, in merge order.
RouteSet connect_routes();
RouteSet stream_routes();
RouteSet browser_relay_routes();
RouteSet team_reflection_routes();

RouteSet rest_group_routes();
RouteSet stream_group_routes();

// The finished router with `state` bound. Throws std::logic_error on an overlapping route.
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, RouterOptions options = {});

}  // namespace vq::http
