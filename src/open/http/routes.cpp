#include "open/http/routes.hpp"

#include "open/http/connect/connect.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/methods.hpp"
#include "open/http/openapi/openapi.hpp"
#include "open/http/rest/agents_api.hpp"
#include "open/http/rest/browser_relay_api.hpp"
#include "open/http/rest/bundles_api.hpp"
#include "open/http/rest/compaction_api.hpp"
#include "open/http/rest/daemon_api.hpp"
#include "open/http/rest/extensions_api.hpp"
#include "open/http/rest/feedback.hpp"
#include "open/http/rest/mobile_api.hpp"
#include "open/http/rest/providers_api.hpp"
#include "open/http/rest/resources_api.hpp"
#include "open/http/rest/spaces_api.hpp"
#include "open/http/rest/tasks_api.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/vault_api.hpp"
#include "open/http/rest/team_reflection.hpp"
#include "open/http/rpc/rpc.hpp"
#include "open/http/stream/stream.hpp"

namespace vq::http {
namespace h = handlers;

RouteSet health_routes() { return health_api_routes(); }

RouteSet openapi_routes() {
  RouteSet s;
  s.get("/api/openapi.json", serve_openapi_document).get("/docs", serve_docs_page).get("/swagger", serve_docs_page);
  return s;
}

RouteSet rpc_routes() {
  RouteSet s;
  s.get_post("/api/rpc/{domain}/{sub_domain}/{method}", rpc_three_segment).refuse_with(rpc_token_refusal);
  return s;
}

RouteSet daemon_routes() { return daemon_api_routes(); }

RouteSet agents_routes() { return agents_api_routes(); }

RouteSet resources_routes() { return resources_api_routes(); }

RouteSet sessions_routes() { return sessions_api_routes(); }

RouteSet compaction_routes() { return compaction_api_routes(); }

RouteSet providers_routes() {
  RouteSet s;
  s.merge(provider_api_routes()).merge(space_capability_routes());
  return s;
}

RouteSet team_routes() { return team_api_routes(); }

RouteSet space_routes() { return space_api_routes(); }

RouteSet feedback_routes() {
  RouteSet s;
  s.get("/api/v1/feedback/list", feedback_list_handler).post("/api/v1/feedback/resolve", feedback_resolve_handler);
  return s;
}

RouteSet mobile_routes() { return mobile_api_routes(); }

RouteSet vault_routes() { return vault_api_routes(); }

RouteSet task_routes() {
  RouteSet s;
  s.get("/api/v1/tasks", list_tasks)
      .get("/api/v1/tasks/get", get_task)
      .get("/api/v1/tasks/output", open_task_output)
      .get("/api/v1/tasks/artifact", get_task_artifact);
  return s;
}

RouteSet connect_routes() {
  // The method map is built here, while the router is, so a name registered twice stops the
  // daemon at start-up rather than at its first call.
  connect_method_map();
  RouteSet s;
  for (const char* service :
       {"/velquine.v1.hostservice", "/velquine.v1.HostService", "/velquine.v1.chatservice", "/velquine.v1.ChatService"})
    s.get_post(std::string(service) + "/{method}", connect_service);
  s.refuse_with([](const Request&) { return connect_unauthenticated(); });
  return s;
}

RouteSet stream_routes() {
  RouteSet s;
  s.get("/api/rpc/event/stream/ws", event_stream_ws_handler)
      .get("/ws", event_stream_ws_handler)
      .refuse_with([](const Request&) { return empty_response(401); })
      .get("/api/rpc/session/chat/stream", chat_stream_sse_handler)
      .refuse_with([](const Request&) { return connect_unauthenticated(); });
  return s;
}

RouteSet browser_relay_routes() {
  RouteSet s;
  s.get("/api/v1/browser/relay/status", relay_status)
      .post("/api/v1/browser/relay/reload", reload_browser_relay)
      .post("/api/v1/browser/relay/tabs/activate", activate_relay_tab)
      .post("/api/v1/browser/relay/tabs/detach", detach_relay_tabs);
  return s;
}

RouteSet team_reflection_routes() {
  RouteSet s;
  s.post("/api/v1/teams/reflect", team_reflect_handler);
  // A run waits on the model piece after piece: bounded like a REST request, so that a stuck model
  // cannot hold the agent's reflection lock (and the next run) for ever.
  s.time_limit("/api/v1/teams/reflect");
  return s;
}

RouteSet rest_group_routes() {
  RouteSet s;
  s.merge(health_routes())
      .merge(openapi_routes())
      .merge(rpc_routes())
      .merge(daemon_routes())
      .merge(agents_routes())
      .merge(resources_routes())
      .merge(sessions_routes())
      .merge(compaction_routes())
      .merge(providers_routes())
      .merge(team_routes())
      .merge(bundles_api_routes())
      .merge(extensions_api_routes())
      .merge(space_routes())
      .merge(feedback_routes())
      .merge(mobile_routes())
      .merge(vault_routes())
      .merge(task_routes());
  // The only routes a request reaches without the API token: the health probe, the API
  // document and its page, and the webhooks, whose senders prove themselves with the
  // connector's own secret.
  s.without_token({"/api/health", "/health", "/api/openapi.json", "/docs", "/swagger", "/api/v1/webhooks/{connector_id}"});
  // Anyone may reach these, and none reads a body: a stranger cannot make them hold one.
  for (std::string_view open : {"/api/health", "/health", "/api/openapi.json", "/docs", "/swagger"})
    s.limit_body(open, 4096);
  return s;
}

RouteSet stream_group_routes() {
  RouteSet s;
  s.merge(connect_routes()).merge(stream_routes()).merge(browser_relay_routes()).merge(team_reflection_routes());
  return s;
}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, RouterOptions options) {
  return std::make_shared<Router>(rest_group_routes(), stream_group_routes(), std::move(state), std::move(options));
}

}  // namespace vq::http
