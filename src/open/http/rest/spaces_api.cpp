#include "open/http/rest/spaces_api.hpp"

#include <nlohmann/json.hpp>

#include "biz/services/space_capability_service.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {
namespace {

// The snapshot answered with 200, or the failure through the REST error mapping. The snapshot
// shows provider settings and MCP commands, so the token is asked for like everywhere else.
Task<Response> answer_snapshot(std::shared_ptr<AppState> state, Request req, std::string space_id) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  auto service = state ? state->space_capabilities : nullptr;
  if (!service) co_return error_json_response("[UNAVAILABLE] space capability service is not running");
  std::string failure;
  try {
    auto job = run_blocking_io("rest.space_capabilities", [service, space_id] { return service->snapshot_json(space_id); });
    co_return json_response_with_status(200, co_await std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return error_json_response(failure);
}

Task<Response> capabilities_of_space(std::shared_ptr<AppState> state, Request req) {
  std::string space_id(req.param("space_id"));
  if (trim(space_id).empty()) space_id = "default";
  return answer_snapshot(std::move(state), std::move(req), std::move(space_id));
}

Task<Response> capabilities_of_default(std::shared_ptr<AppState> state, Request req) {
  return answer_snapshot(std::move(state), std::move(req), "default");
}

}  // namespace

RouteSet space_capability_routes() {
  RouteSet s;
  s.get("/api/v1/spaces/{space_id}/capabilities", capabilities_of_space)
      .get("/api/v1/spaces/capabilities", capabilities_of_default)
      .get("/api/rpc/space/capabilities/get", capabilities_of_default);
  return s;
}

}  // namespace vq::http
