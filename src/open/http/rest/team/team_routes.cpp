// The team route table.
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_files_ops.hpp"
#include "open/http/rest/team/team_webhook.hpp"

namespace vq::http {

RouteSet team_api_routes() {
  namespace t = team_handlers;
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
      .post_streamed("/api/v1/teams/files/upload", team_files::kUploadBodyLimit, t::upload_files)
      .post("/api/v1/teams/files/rename", t::rename_entry)
      .post("/api/v1/teams/files/delete", t::delete_entry);
  s.post("/api/v1/teams/conversation", t::conversation)
      .post("/api/v1/teams/message", t::message)
      .get("/api/v1/teams/agent_sessions", t::agent_sessions);
  s.get("/api/v1/teams/schedules", t::list_schedules)
      .post("/api/v1/teams/schedules/upsert", t::upsert_schedule)
      .post("/api/v1/teams/schedules/remove", t::remove_schedule)
      .post("/api/v1/teams/schedules/trigger", t::trigger_schedule)
      .get("/api/v1/teams/schedules/runs", t::list_schedule_runs)
      .get("/api/v1/teams/connectors", t::list_connectors)
      .post("/api/v1/teams/connectors/upsert", t::upsert_connector)
      .post("/api/v1/teams/connectors/remove", t::remove_connector)
      .post("/api/v1/teams/connectors/session", t::connector_session)
      .get("/api/v1/teams/connectors/events", t::list_connector_events);
  s.post("/api/v1/webhooks/{connector_id}", t::connector_webhook)
      .limit_body("/api/v1/webhooks/{connector_id}", kWebhookBodyLimit, t::webhook_body_too_large);
  s.get("/api/v1/teams/knowledge", t::list_knowledge)
      .get("/api/v1/teams/knowledge/get", t::get_knowledge)
      .post("/api/v1/teams/knowledge/create", t::create_knowledge)
      .post("/api/v1/teams/knowledge/update", t::update_knowledge)
      .post("/api/v1/teams/knowledge/rollback", t::rollback_knowledge)
      .post("/api/v1/teams/knowledge/status", t::knowledge_status)
      .post("/api/v1/teams/knowledge/delete", t::delete_knowledge);
  return s;
}

}  // namespace vq::http
