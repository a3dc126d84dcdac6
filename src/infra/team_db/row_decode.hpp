#pragma once
// Strict decoding of one result row of the team database's queries, read by position in
// the order of each query's select list. A required column that is NULL or of another
// storage type fails with the SQLite layer's type error; any other failure (unknown
// enumeration value, JSON that does not parse, integer out of range) fails with
//   "Conversion error from type <Type> at index: <n>, <underlying error>".
// Both are thrown as sqlite::SqliteError, so stores can put their own context in front.
#include "domain/team/automation.hpp"
#include "domain/team/knowledge.hpp"
#include "infra/sqlite/sqlite.hpp"
#include "infra/team_db/team_session_index.hpp"

namespace vq::team_db {

// s.id, s.team_id, s.name, s.schedule_expr, s.timezone, s.prompt_template, s.enabled,
// s.next_run_at_ms, r.status, r.started_at_ms, s.created_at_ms, s.updated_at_ms
team::TeamSchedule decode_schedule_row(const sqlite::Statement& row);

// id, schedule_id, team_id, dedupe_key, trigger_source, status, started_at_ms, finished_at_ms,
// duration_ms, summary, error_message, trace_session_id, trace_turn_id, trace_agent_id
team::ScheduleRun decode_schedule_run_row(const sqlite::Statement& row);

// session_id, team_id, agent_id, member_id, role, file_scope_json, created_at_ms; the role must
// be "main", "topic" or "reflection".
TeamSessionRow decode_team_session_row(const sqlite::Statement& row);

// id, team_id, plugin_id, identity_id, name, capabilities_json, scope_config_json,
// ingress_enabled, enabled, created_at_ms, updated_at_ms
team::TeamConnector decode_connector_row(const sqlite::Statement& row);

// id, connector_id, team_id, direction, event_type, actor_kind, actor_name, actor_id,
// summary, payload_json, external_meta_json, dedupe_key, trace_session_id, trace_turn_id,
// trace_agent_id, created_at_ms
team::ConnectorEvent decode_connector_event_row(const sqlite::Statement& row);

// doc_id, team_id, kind, load_mode, status, title, trigger_summary, role_scope, tags_json,
// current_version, content_md, latest_change_summary, hit_count, last_hit_at_ms,
// last_origin, source_goal_ids_json, created_at_ms, updated_at_ms
team::KnowledgeDocument decode_knowledge_doc_row(const sqlite::Statement& row);

// version, doc_id, team_id, kind, load_mode, title, trigger_summary, role_scope, tags_json,
// content_md, change_summary, origin, actor_id, source_goal_id, rolled_back_from_version,
// created_at_ms
team::KnowledgeVersion decode_knowledge_version_row(const sqlite::Statement& row);

}  // namespace vq::team_db
