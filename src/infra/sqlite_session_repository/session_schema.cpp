#include "infra/sqlite_session_repository/session_schema.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/read.hpp"
#include "infra/sqlite/sql_context.hpp"

namespace vq::session {

using sqlite::bare;
using sqlite::Connection;
using sqlite::with_context;

namespace {

constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    title TEXT NOT NULL,
    created_at_unix_ms INTEGER NOT NULL,
    updated_at_unix_ms INTEGER NOT NULL,
    archived INTEGER NOT NULL DEFAULT 0,
    role TEXT NOT NULL DEFAULT 'main' CHECK (role IN ('main', 'topic', 'reflection')),
    team_id TEXT,
    parent_session_id TEXT,
    origin_source_type TEXT,
    origin_source_id TEXT,
    reflection_date TEXT,
    session_status TEXT,
    reflection_completed_at_unix_ms INTEGER
);
CREATE TABLE IF NOT EXISTS session_drafts (
    session_id TEXT PRIMARY KEY NOT NULL,
    turn_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS turns (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    status TEXT NOT NULL,
    created_at_unix_ms INTEGER NOT NULL,
    completed_at_unix_ms INTEGER,
    metadata_json TEXT
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    turn_id TEXT REFERENCES turns(id),
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    metadata_json TEXT,
    created_at_unix_ms INTEGER NOT NULL,
    seq INTEGER,
    is_active INTEGER NOT NULL DEFAULT 1,
    compaction_id TEXT
);
CREATE TABLE IF NOT EXISTS session_queue (
    queue_item_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    project_id TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    position INTEGER NOT NULL,
    created_at_unix_ms INTEGER NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0,
    degraded_from_steer INTEGER NOT NULL DEFAULT 0,
    source_steer_id TEXT,
    source_steer_request_id TEXT,
    reserved_request_id TEXT,
    consumed_turn_id TEXT,
    fail_reason TEXT,
    hold_reason TEXT,
    merge_group_id TEXT,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]',
    file_references_json TEXT NOT NULL DEFAULT '[]',
    model_target_json TEXT
);
CREATE TABLE IF NOT EXISTS session_queue_meta (
    session_id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT '',
    consumption_mode TEXT NOT NULL DEFAULT 'one_by_one',
    next_position INTEGER NOT NULL DEFAULT 0,
    frozen INTEGER NOT NULL DEFAULT 0,
    frozen_reason TEXT,
    updated_at_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_compactions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    trigger_kind TEXT NOT NULL,
    strategy_used TEXT NOT NULL,
    before_tokens INTEGER NOT NULL,
    after_tokens INTEGER NOT NULL,
    evicted_count INTEGER NOT NULL,
    pinned_count INTEGER NOT NULL,
    shaken_count INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    summary_preview TEXT NOT NULL DEFAULT '',
    distilled_at_unix_ms INTEGER,
    created_at_unix_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at_unix_ms DESC);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id, created_at_unix_ms ASC);
CREATE INDEX IF NOT EXISTS idx_messages_session_seq ON messages(session_id, seq ASC);
CREATE INDEX IF NOT EXISTS idx_messages_active ON messages(session_id, is_active, created_at_unix_ms ASC);
CREATE INDEX IF NOT EXISTS idx_messages_active_seq ON messages(session_id, is_active, seq ASC);
CREATE INDEX IF NOT EXISTS idx_messages_session_role ON messages(session_id, role);
CREATE INDEX IF NOT EXISTS idx_session_queue_session_pos ON session_queue(session_id, status, position ASC, created_at_unix_ms ASC);
CREATE INDEX IF NOT EXISTS idx_session_compactions_session ON session_compactions(session_id, created_at_unix_ms DESC);
)sql"
    // Start-up checks, which would otherwise read every message and every turn of the file on
    // each start: rows still without a position, and turns that have not ended.
    "CREATE INDEX IF NOT EXISTS idx_messages_unnumbered ON messages(seq, session_id) WHERE seq IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_turns_unfinished ON turns(status) WHERE " VQ_UNFINISHED_TURN_CONDITION ";\n";

constexpr std::string_view kRecoverRebuilt =
    "ALTER TABLE messages_rebuilt RENAME TO messages;\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id, created_at_unix_ms ASC);\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_active ON messages(session_id, is_active, created_at_unix_ms ASC);";

constexpr std::string_view kRebuildMessages = R"sql(
DROP TABLE IF EXISTS messages_rebuilt;
CREATE TABLE messages_rebuilt (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    turn_id TEXT,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    metadata_json TEXT,
    created_at_unix_ms INTEGER NOT NULL,
    seq INTEGER,
    is_active INTEGER NOT NULL DEFAULT 1,
    compaction_id TEXT
);
INSERT OR REPLACE INTO messages_rebuilt
    (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq, is_active, compaction_id)
SELECT id, session_id, turn_id, role, COALESCE(content, ''), metadata_json, created_at_unix_ms, NULL,
       COALESCE(is_active, 1), compaction_id
FROM messages;
DROP TABLE messages;
ALTER TABLE messages_rebuilt RENAME TO messages;
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id, created_at_unix_ms ASC);
CREATE INDEX IF NOT EXISTS idx_messages_active ON messages(session_id, is_active, created_at_unix_ms ASC);
)sql";

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

constexpr std::array<ColumnMigration, 18> kColumnMigrations{{
    {"sessions", "archived", "ALTER TABLE sessions ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;"},
    {"sessions", "project_id", "ALTER TABLE sessions ADD COLUMN project_id TEXT;"},
    {"sessions", "role",
     "ALTER TABLE sessions ADD COLUMN role TEXT NOT NULL DEFAULT 'main' CHECK (role IN ('main', 'topic', "
     "'reflection'));"},
    {"sessions", "team_id", "ALTER TABLE sessions ADD COLUMN team_id TEXT;"},
    {"sessions", "parent_session_id", "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT;"},
    {"sessions", "origin_source_type", "ALTER TABLE sessions ADD COLUMN origin_source_type TEXT;"},
    {"sessions", "origin_source_id", "ALTER TABLE sessions ADD COLUMN origin_source_id TEXT;"},
    {"sessions", "reflection_date", "ALTER TABLE sessions ADD COLUMN reflection_date TEXT;"},
    {"sessions", "session_status", "ALTER TABLE sessions ADD COLUMN session_status TEXT;"},
    {"sessions", "reflection_completed_at_unix_ms",
     "ALTER TABLE sessions ADD COLUMN reflection_completed_at_unix_ms INTEGER;"},
    {"turns", "completed_at_unix_ms", "ALTER TABLE turns ADD COLUMN completed_at_unix_ms INTEGER;"},
    {"turns", "metadata_json", "ALTER TABLE turns ADD COLUMN metadata_json TEXT;"},
    {"messages", "turn_id", "ALTER TABLE messages ADD COLUMN turn_id TEXT REFERENCES turns(id);"},
    {"messages", "metadata_json", "ALTER TABLE messages ADD COLUMN metadata_json TEXT;"},
    {"messages", "is_active", "ALTER TABLE messages ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;"},
    {"messages", "compaction_id", "ALTER TABLE messages ADD COLUMN compaction_id TEXT;"},
    {"messages", "seq", "ALTER TABLE messages ADD COLUMN seq INTEGER;"},
    {"session_queue", "model_target_json", "ALTER TABLE session_queue ADD COLUMN model_target_json TEXT;"},
}};

bool has_row(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  return stmt.step();
}

// The content a legacy parts array stands for: its texts joined by line feeds when every
// part is a text part, else the raw parts text.
std::string legacy_content(const std::string& parts_text) {
  auto parts = vq::json::parse_value_or_discarded(parts_text);
  if (!parts.is_array()) return parts_text;
  for (const auto& part : parts) {
    if (!part.is_object()) return parts_text;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return parts_text;
  }
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

void migrate_draft_columns(Connection& conn) {
  if (session_drafts_has_column(conn, "draft_json") && !session_drafts_has_column(conn, "payload_json")) {
    with_context([&] { conn.exec("ALTER TABLE session_drafts RENAME COLUMN draft_json TO payload_json;"); },
                 "failed to migrate session_drafts.payload_json");
  }
  if (!session_drafts_has_column(conn, "updated_at_ms")) {
    std::optional<sqlite::Transaction> tx;
    bare([&] { tx.emplace(conn); });
    with_context(
        [&] {
          conn.exec(
              "ALTER TABLE session_drafts ADD COLUMN updated_at_ms INTEGER NOT NULL DEFAULT 0;\n"
              "UPDATE session_drafts SET updated_at_ms = CASE\n"
              "    WHEN json_valid(payload_json)\n"
              "    THEN COALESCE(CAST(json_extract(payload_json, '$.updatedAtUnixMs') AS INTEGER), 0)\n"
              "    ELSE 0 END;");
        },
        "failed to migrate session_drafts.updated_at_ms");
    bare([&] { tx->commit(); });
  }
}

void repair_interrupted_rebuild(Connection& conn) {
  if (!sqlite_table_exists(conn, "messages_rebuilt")) return;
  if (sqlite_table_exists(conn, "messages")) {
    with_context([&] { conn.exec("DROP TABLE messages_rebuilt"); }, "failed to drop incomplete messages_rebuilt");
  } else {
    with_context([&] { conn.exec(kRecoverRebuilt); }, "failed to recover messages_rebuilt");
  }
}

void convert_legacy_parts(Connection& conn) {
  auto inspect = [&](std::string_view sql) {
    return with_context([&] { return has_row(conn, sql); }, "failed to inspect legacy messages");
  };
  if (!inspect("SELECT 1 FROM pragma_table_info('messages') WHERE name = 'parts_json'")) return;
  if (!inspect("SELECT 1 FROM pragma_table_info('messages') WHERE name = 'content'")) {
    with_context([&] { conn.exec("ALTER TABLE messages ADD COLUMN content TEXT NOT NULL DEFAULT '';"); },
                 "failed to add messages.content");
  }
  const bool has_status = inspect("SELECT 1 FROM pragma_table_info('messages') WHERE name = 'status'");
  struct LegacyRow {
    std::string id;
    std::string parts;
    std::optional<std::string> status;
  };
  std::vector<LegacyRow> rows;
  {
    auto stmt = bare([&] {
      return conn.prepare(std::string("SELECT id, parts_json, ") + (has_status ? "status" : "NULL") +
                          " FROM messages WHERE parts_json IS NOT NULL AND (content IS NULL OR content = '')");
    });
    with_context(
        [&] {
          while (stmt.step())
            rows.push_back({stmt.get<std::string>(0), stmt.get<std::string>(1),
                            stmt.get<std::optional<std::string>>(2)});
        },
        "failed to read legacy message");
  }
  for (const auto& row : rows) {
    nlohmann::json meta = nlohmann::json::object();
    meta["legacyPartsJson"] = row.parts;
    if (row.status) meta["legacyStatus"] = *row.status;
    const std::string content = legacy_content(row.parts);
    with_context(
        [&] {
          conn.execute("UPDATE messages SET content = ?1, metadata_json = ?2 WHERE id = ?3", content,
                       meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), row.id);
        },
        "failed to migrate legacy message {}", row.id);
  }
  if (inspect("SELECT 1 FROM pragma_table_info('messages') WHERE name = 'parts_json' AND \"notnull\" = 1")) {
    std::optional<sqlite::Transaction> tx;
    with_context([&] { tx.emplace(conn); }, "failed to start legacy message rebuild");
    with_context([&] { conn.exec(kRebuildMessages); }, "failed to rebuild legacy messages table");
    with_context([&] { tx->commit(); }, "failed to commit legacy message rebuild");
  }
}

void backfill_seq(Connection& conn) {
  bool needed = with_context(
      [&] { return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE seq IS NULL)"); },
      "failed to inspect messages.seq backfill status");
  if (!needed) return;
  std::optional<sqlite::Transaction> tx;
  with_context([&] { tx.emplace(conn); }, "failed to start messages.seq backfill transaction");
  std::vector<std::string> sessions;
  with_context(
      [&] {
        auto stmt = conn.prepare("SELECT DISTINCT session_id FROM messages WHERE seq IS NULL");
        while (stmt.step()) sessions.push_back(stmt.get<std::string>(0));
      },
      "failed to list sessions needing seq backfill");
  for (const auto& session : sessions) {
    auto highest = with_context(
        [&] {
          return conn.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = ?1",
                                                session);
        },
        "failed to read max seq for {}", session);
    std::vector<std::int64_t> rowids;
    bare([&] {
      auto stmt = conn.prepare(
          "SELECT rowid FROM messages WHERE session_id = ?1 AND seq IS NULL ORDER BY created_at_unix_ms ASC, rowid "
          "ASC");
      stmt.bind(1, session);
      while (stmt.step()) rowids.push_back(stmt.get<std::int64_t>(0));
    });
    auto update = bare([&] { return conn.prepare("UPDATE messages SET seq = ?1 WHERE rowid = ?2"); });
    for (auto rowid : rowids) {
      ++highest;
      with_context([&] { update.reset().bind(1, highest).bind(2, rowid).run(); }, "failed to assign backfill seq={}",
                   highest);
    }
  }
  with_context([&] { tx->commit(); }, "failed to commit messages.seq backfill");
}

}  // namespace

bool sqlite_table_exists(Connection& conn, std::string_view name) {
  return with_context(
      [&] {
        auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
        stmt.bind(1, name);
        return stmt.step();
      },
      "failed to inspect table {}", name);
}

bool session_drafts_has_column(Connection& conn, std::string_view column) {
  return with_context(
      [&] {
        auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info('session_drafts') WHERE name = ?1");
        stmt.bind(1, column);
        return stmt.step();
      },
      "failed to inspect session_drafts.{}", column);
}

void add_missing_columns(Connection& conn) {
  // Each table's columns are read once (the set-up runs on every start, and a column check
  // costs as much as reading them all); a column added here joins the set.
  std::map<std::string_view, std::set<std::string>> columns;
  for (const auto& m : kColumnMigrations) {
    auto known = columns.find(m.table);
    if (known == columns.end()) {
      std::set<std::string> names = with_context(
          [&] {
            std::set<std::string> found;
            auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
            stmt.bind(1, m.table);
            while (stmt.step()) found.insert(stmt.get<std::string>(0));
            return found;
          },
          "failed to inspect {}.{}", m.table, m.column);
      known = columns.emplace(m.table, std::move(names)).first;
    }
    if (known->second.contains(std::string(m.column))) continue;
    with_context([&] { conn.exec(m.statement); }, "failed to add {}.{}", m.table, m.column);
    known->second.insert(std::string(m.column));
  }
}

void init_session_schema(Connection& conn, const std::string& path) {
  // An empty database gets incremental auto-vacuum before its first table. The WAL switch of
  // the connection has already written page 1, after which the setting only takes effect
  // through a VACUUM (cheap on an empty file).
  std::int64_t objects = 1;
  try {
    objects = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master");
  } catch (const sqlite::SqliteError&) {
    objects = 1;
  }
  if (objects == 0) {
    try {
      conn.exec("PRAGMA auto_vacuum = INCREMENTAL;");
      if (conn.query_value<std::int64_t>("PRAGMA auto_vacuum") != 2) conn.exec("VACUUM;");
    } catch (const sqlite::SqliteError&) {
    }
  }
  // A rebuild that stopped after dropping `messages` must be finished before the table batch
  // would create an empty `messages` beside it (and the check below would drop the rows).
  {
    if (sqlite_table_exists(conn, "messages_rebuilt") && !sqlite_table_exists(conn, "messages"))
      with_context([&] { conn.exec(kRecoverRebuilt); }, "failed to recover messages_rebuilt");
  }
  with_context([&] { conn.exec(kCreateTables); }, "failed to initialize sqlite schema");
  migrate_draft_columns(conn);
  add_missing_columns(conn);
  repair_interrupted_rebuild(conn);
  convert_legacy_parts(conn);
  add_missing_columns(conn);
  backfill_seq(conn);
  with_context([&] { conn.exec(kCreateIndexes); }, "failed to initialize sqlite indexes");
  sqlite::record_sqlite_fact(path, kHasSessionsTableFact);
}

void ensure_session_schema(const std::string& path) {
  sqlite::ensure_sqlite_schema(path, kSessionSchemaName,
                               [&](Connection& conn) { init_session_schema(conn, path); });
}

sqlite::PooledConnection open_session_db_connection(const std::string& path) {
  ensure_session_schema(path);
  return sqlite::acquire_sqlite_pool_connection(path, true);
}

}  // namespace vq::session
