#include "common/util/ascii.hpp"
#include "infra/team_db/team_db.hpp"

#include "common/error.hpp"
#include "infra/sqlite/sql_context.hpp"

namespace vq::team_db {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS team_schedules (
  id TEXT PRIMARY KEY NOT NULL,
  team_id TEXT NOT NULL,
  name TEXT NOT NULL,
  schedule_expr TEXT NOT NULL,
  timezone TEXT NOT NULL,
  prompt_template TEXT NOT NULL,
  enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)),
  next_run_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS schedule_runs (
  id TEXT NOT NULL,
  schedule_id TEXT NOT NULL,
  team_id TEXT NOT NULL,
  dedupe_key TEXT NOT NULL,
  trigger_source TEXT NOT NULL CHECK(trigger_source IN ('scheduled', 'manual')),
  status TEXT NOT NULL CHECK(status IN ('running', 'succeeded', 'failed', 'skipped')),
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  duration_ms INTEGER,
  summary TEXT,
  error_message TEXT,
  trace_session_id TEXT,
  trace_turn_id TEXT,
  trace_agent_id TEXT,
  PRIMARY KEY (team_id, id),
  UNIQUE (team_id, schedule_id, dedupe_key),
  FOREIGN KEY (schedule_id) REFERENCES team_schedules(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_schedule_runs_recent
  ON schedule_runs(schedule_id, team_id, started_at_ms DESC, id ASC);

CREATE INDEX IF NOT EXISTS idx_schedule_runs_running
  ON schedule_runs(team_id, started_at_ms, id)
  WHERE status = 'running';

CREATE TABLE IF NOT EXISTS team_connectors (
  id TEXT PRIMARY KEY NOT NULL,
  team_id TEXT NOT NULL,
  plugin_id TEXT NOT NULL,
  identity_id TEXT,
  name TEXT NOT NULL,
  capabilities_json TEXT NOT NULL,
  scope_config_json TEXT NOT NULL,
  ingress_enabled INTEGER NOT NULL CHECK(ingress_enabled IN (0, 1)),
  enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS connector_events (
  id TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  team_id TEXT NOT NULL,
  direction TEXT NOT NULL CHECK(direction IN ('inbound', 'outbound', 'action')),
  event_type TEXT NOT NULL,
  actor_kind TEXT NOT NULL,
  actor_name TEXT,
  actor_id TEXT,
  summary TEXT NOT NULL,
  payload_json TEXT,
  external_meta_json TEXT,
  dedupe_key TEXT,
  trace_session_id TEXT,
  trace_turn_id TEXT,
  trace_agent_id TEXT,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (team_id, id),
  UNIQUE (team_id, connector_id, dedupe_key),
  FOREIGN KEY (connector_id) REFERENCES team_connectors(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_connector_events_recent
  ON connector_events(connector_id, team_id, created_at_ms DESC, id ASC);

CREATE TABLE IF NOT EXISTS team_sessions (
  session_id TEXT NOT NULL,
  team_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  member_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('main', 'topic', 'reflection')),
  file_scope_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (team_id, session_id)
);

CREATE INDEX IF NOT EXISTS idx_team_sessions_agent
  ON team_sessions(team_id, agent_id);
)sql";

}  // namespace

std::string_view automation_schema_sql() noexcept { return kSchema; }

void prepare_team_automation_schema(sqlite::Connection& conn) {
  sqlite::with_context([&] { conn.set_busy_timeout(5000); }, "failed to set team database busy timeout");
  const auto mode = sqlite::with_context(
      [&] { return conn.query_value<std::string>("PRAGMA journal_mode = WAL"); },
      "failed to enable WAL for team database");
  if (!ascii_iequals(mode, "wal")) {
    throw Error("failed to enable WAL for team database: journal mode is " + mode);
  }
  sqlite::with_context([&] { conn.exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"); },
                       "failed to configure team database");
  const auto tables = sqlite::with_context(
      [&] {
        return conn.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
            "('team_schedules', 'schedule_runs', 'team_connectors', 'connector_events', 'team_sessions')");
      },
      "failed to inspect team automation schema");
  if (tables == 5) return;  // indexes are not checked: an existing schema is left as it is

  auto tx = sqlite::with_context([&] { return std::make_unique<sqlite::Transaction>(conn, sqlite::Begin::Immediate); },
                                 "failed to begin team automation schema initialization");
  sqlite::with_context([&] { conn.exec(kSchema); }, "failed to initialize team automation schema");
  sqlite::with_context([&] { tx->commit(); }, "failed to commit team automation schema");
}

sqlite::PooledConnection open_team_automation_db(const std::string& path) {
  sqlite::ensure_sqlite_schema(path, kSchemaKey, prepare_team_automation_schema);
  return sqlite::acquire_sqlite_pool_connection(path, true);
}

}  // namespace vq::team_db
