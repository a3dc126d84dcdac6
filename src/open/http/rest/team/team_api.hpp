#pragma once
// The team routes of the REST group: team records and members, deletion, schedules, connectors,
// the inbound webhook, conversations and messages, team sessions, files and knowledge.
#include "open/http/server/router.hpp"

namespace vq::http {

RouteSet team_api_routes();

// Handlers (one per route), grouped by the file that defines them.
namespace team_handlers {
// team_crud.cpp
Task<Response> list_teams(std::shared_ptr<AppState> state, Request req);
Task<Response> get_team(std::shared_ptr<AppState> state, Request req);
Task<Response> create_team(std::shared_ptr<AppState> state, Request req);
Task<Response> update_team(std::shared_ptr<AppState> state, Request req);
Task<Response> copy_team(std::shared_ptr<AppState> state, Request req);
Task<Response> add_member(std::shared_ptr<AppState> state, Request req);
Task<Response> remove_member(std::shared_ptr<AppState> state, Request req);
Task<Response> set_lead(std::shared_ptr<AppState> state, Request req);
// team_delete.cpp
Task<Response> delete_team(std::shared_ptr<AppState> state, Request req);
// team_files_api.cpp
Task<Response> list_files(std::shared_ptr<AppState> state, Request req);
Task<Response> make_folder(std::shared_ptr<AppState> state, Request req);
Task<Response> upload_files(std::shared_ptr<AppState> state, Request req);
Task<Response> rename_entry(std::shared_ptr<AppState> state, Request req);
Task<Response> delete_entry(std::shared_ptr<AppState> state, Request req);
// team_sessions_api.cpp
Task<Response> conversation(std::shared_ptr<AppState> state, Request req);
Task<Response> message(std::shared_ptr<AppState> state, Request req);
Task<Response> agent_sessions(std::shared_ptr<AppState> state, Request req);
// team_automation_api.cpp
Task<Response> list_schedules(std::shared_ptr<AppState> state, Request req);
Task<Response> upsert_schedule(std::shared_ptr<AppState> state, Request req);
Task<Response> remove_schedule(std::shared_ptr<AppState> state, Request req);
Task<Response> trigger_schedule(std::shared_ptr<AppState> state, Request req);
Task<Response> list_schedule_runs(std::shared_ptr<AppState> state, Request req);
Task<Response> list_connectors(std::shared_ptr<AppState> state, Request req);
Task<Response> upsert_connector(std::shared_ptr<AppState> state, Request req);
Task<Response> remove_connector(std::shared_ptr<AppState> state, Request req);
Task<Response> connector_session(std::shared_ptr<AppState> state, Request req);
Task<Response> list_connector_events(std::shared_ptr<AppState> state, Request req);
// team_webhook_api.cpp
Task<Response> connector_webhook(std::shared_ptr<AppState> state, Request req);
// The webhook's answer to a body over its limit (kWebhookBodyLimit), given before the body is read.
Response webhook_body_too_large(std::size_t limit);
// Forgets what the webhook knows of the connectors' secrets; called when a connector changes.
void forget_webhook_secrets();
// team_knowledge_api.cpp
Task<Response> list_knowledge(std::shared_ptr<AppState> state, Request req);
Task<Response> get_knowledge(std::shared_ptr<AppState> state, Request req);
Task<Response> create_knowledge(std::shared_ptr<AppState> state, Request req);
Task<Response> update_knowledge(std::shared_ptr<AppState> state, Request req);
Task<Response> rollback_knowledge(std::shared_ptr<AppState> state, Request req);
Task<Response> knowledge_status(std::shared_ptr<AppState> state, Request req);
Task<Response> delete_knowledge(std::shared_ptr<AppState> state, Request req);
}  // namespace team_handlers

}  // namespace vq::http
