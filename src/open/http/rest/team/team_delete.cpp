// Deleting a team: the lookup of the team in the default space, then the team service's removal
// (tombstone, stopping the team's turns, a short wait for the others, removal of the folder).
#include "biz/team/team_service.hpp"
#include "common/error.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;

Task<Response> delete_team(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  std::optional<Error> failure;
  json result;
  try {
    std::function<json()> lookup = [dir = state->data_dir, team_id] {
      load_space_team(dir, team_id);
      return json();
    };
    co_await run_blocking_io("team.delete_load", std::move(lookup));
    if (!state->team_service) throw Error("[UNAVAILABLE] team service is not initialized");
    result = co_await state->team_service->remove_project_group(team_id);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  publish_team_event(state->events, "team.deleted", team_id, result);
  co_return json_response_with_status(200, result);
}

}  // namespace vq::http::team_handlers
