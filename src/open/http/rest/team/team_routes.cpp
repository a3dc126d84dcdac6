// The team route table.
#include "open/http/rest/stubs.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_files_ops.hpp"

namespace vq::http {

RouteSet team_api_routes() {
  namespace t = team_handlers;
  namespace h = handlers;
  RouteSet s;
  s.get("/api/v1/teams", t::list_teams)
      .get("/api/v1/teams/get", t::get_team)
      .post("/api/v1/teams/create", t::create_team)
      .post("/api/v1/teams/update", t::update_team)
      .post("/api/v1/teams/copy", t::copy_team)
      .post("/api/v1/teams/delete", t::delete_team)
      .post("/api/v1/teams/member/add", t::add_member)
      .post("/api/v1/teams/member/remove", t::remove_member)
      .post("/api/v1/teams/member/lead", t::set_lead);
  s.get("/api/v1/teams/files", t::list_files)
      .post("/api/v1/teams/files/mkdir", t::make_folder)
      .post_with_limit("/api/v1/teams/files/upload", team_files::kUploadBodyLimit, t::upload_files)
      .post("/api/v1/teams/files/rename", t::rename_entry)
      .post("/api/v1/teams/files/delete", t::delete_entry);
  s.post("/api/v1/teams/conversation", t::conversation)
      .post("/api/v1/teams/message", t::message)
      .get("/api/v1/teams/agent_sessions", t::agent_sessions);
  s.get("/api/v1/teams/schedules", h::rest_unavailable)
      .post("/api/v1/teams/schedules/upsert", h::rest_unavailable)
      .post("/api/v1/teams/schedules/remove", h::rest_unavailable)
      .post("/api/v1/teams/schedules/trigger", h::rest_unavailable)
      .get("/api/v1/teams/schedules/runs", h::rest_unavailable)
      .get("/api/v1/teams/connectors", h::rest_unavailable)
      .post("/api/v1/teams/connectors/upsert", h::rest_unavailable)
      .post("/api/v1/teams/connectors/remove", h::rest_unavailable)
      .post("/api/v1/teams/connectors/session", h::rest_unavailable)
      .get("/api/v1/teams/connectors/events", h::rest_unavailable);
  s.post("/api/v1/webhooks/{connector_id}", h::rest_unavailable);
  s.get("/api/v1/teams/knowledge", h::rest_unavailable)
      .get("/api/v1/teams/knowledge/get", h::rest_unavailable)
      .post("/api/v1/teams/knowledge/create", h::rest_unavailable)
      .post("/api/v1/teams/knowledge/update", h::rest_unavailable)
      .post("/api/v1/teams/knowledge/rollback", h::rest_unavailable)
      .post("/api/v1/teams/knowledge/status", h::rest_unavailable)
      .post("/api/v1/teams/knowledge/delete", h::rest_unavailable);
  return s;
}

}  // namespace vq::http
