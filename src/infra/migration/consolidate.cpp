#include "infra/migration/consolidate.hpp"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/error.hpp"
#include "common/fs/json_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "domain/agent/capability_ref.hpp"
#include "infra/agent_memory_store/memory_db.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/tool_ids.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velquined_infra::fs::layout_migration::consolidate";

constexpr std::string_view kLegacySchema = R"sql(
PRAGMA journal_mode = WAL;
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
    created_at_unix_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id, created_at_unix_ms ASC);
CREATE TABLE IF NOT EXISTS assistant_sessions (
    session_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at_unix_ms INTEGER NOT NULL,
    updated_at_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES assistant_sessions(session_id),
    role TEXT NOT NULL,
    content TEXT,
    tool_calls_json TEXT,
    tool_call_id TEXT,
    tool_name TEXT,
    is_error INTEGER DEFAULT 0,
    created_at_unix_ms INTEGER NOT NULL
);
)sql";

std::optional<std::string> text_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An agent id that can name a folder.
bool is_agent_id(std::string_view s) { return s.starts_with("agt_") && is_safe_component(s); }

void warn_skipped_session(const Path& db, const std::string& error) {
  log::warn(kLogTarget, "v2_agents|legacy_session_unreadable", {{"path", display(db)}, {"error", error}});
}

// Repairs the agent document in place: legacy capability ids and core tool ids in the prompt.
void repair_agent_document(const Path& agent_json) {
  auto doc = read_json_quietly(agent_json);
  if (!doc) return;
  bool changed = normalize_agent_capability_ids(*doc);
  if (doc->is_object()) {
    auto it = doc->find("systemPrompt");
    if (it != doc->end() && it->is_string()) {
      std::string prompt = it->get<std::string>();
      std::size_t at = 0;
      bool replaced = false;
      while ((at = prompt.find("@velquine/core/", at)) != std::string::npos) {
        prompt.replace(at, 15, "@velquine.core:");
        at += 15;
        replaced = true;
      }
      if (replaced) {
        *it = prompt;
        changed = true;
      }
    }
  }
  if (!changed) return;
  try {
    write_json_file_atomically(agent_json, *doc);
  } catch (const std::exception&) {
  }
}

// The tables of a legacy session database that move with a session, each with its key column.
struct SessionTable {
  const char* table;
  const char* column;
};
constexpr SessionTable kSessionTables[] = {{"sessions", "id"},
                                           {"turns", "session_id"},
                                           {"messages", "session_id"},
                                           {"assistant_sessions", "session_id"},
                                           {"assistant_messages", "session_id"}};

// A query's single number, none when it fails (an unreadable database proves nothing).
std::optional<std::int64_t> number(sqlite::Connection& conn, std::string_view sql, const std::string& id) {
  try {
    return conn.query_value<std::int64_t>(sql, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> table_exists_checked(sqlite::Connection& conn, std::string_view table) {
  try {
    return conn.query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)", table) != 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Copies one session's rows in one transaction, so a crash leaves all of them or none.
void copy_session(sqlite::Connection& from, sqlite::Connection& to, const std::string& session_id,
                  const std::string& agent_id) {
  std::optional<sqlite::Transaction> tx;
  try {
    tx.emplace(to, sqlite::Begin::Immediate);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to write sessions: ") + e.what());
  }
  for (const auto& t : kSessionTables) {
    const auto present = table_exists_checked(from, t.table);
    if (!present) {
      throw Error(std::string("failed to read ") + t.table + ": " + from.error_message());
    }
    if (!*present) continue;
    copy_table_rows(from, to, t.table, t.column, session_id);
    if (std::string_view(t.table) == "sessions") {
      try {
        to.execute("UPDATE sessions SET project_id = ?1 WHERE id = ?2 AND (project_id IS NULL OR project_id = '')",
                   agent_id, session_id);
      } catch (const std::exception&) {
      }
    }
  }
  try {
    tx->commit();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to write sessions: ") + e.what());
  }
}

// What one database holds of a session: its rows in the two session tables and its messages.
struct SessionFootprint {
  std::int64_t session_rows = 0, messages = 0, assistant_rows = 0, assistant_messages = 0;
};

std::optional<SessionFootprint> footprint(sqlite::Connection& conn, const std::string& id) {
  SessionFootprint f;
  auto sessions = number(conn, "SELECT count(*) FROM sessions WHERE id = ?1", id);
  auto messages = number(conn, "SELECT count(*) FROM messages WHERE session_id = ?1", id);
  auto assistant = table_exists_checked(conn, "assistant_sessions");
  auto assistant_messages = table_exists_checked(conn, "assistant_messages");
  if (!sessions || !messages || !assistant || !assistant_messages) return std::nullopt;
  f.session_rows = *sessions;
  f.messages = *messages;
  if (*assistant) {
    auto n = number(conn, "SELECT count(*) FROM assistant_sessions WHERE session_id = ?1", id);
    if (!n) return std::nullopt;
    f.assistant_rows = *n;
  }
  if (*assistant_messages) {
    auto n = number(conn, "SELECT count(*) FROM assistant_messages WHERE session_id = ?1", id);
    if (!n) return std::nullopt;
    f.assistant_messages = *n;
  }
  return f;
}

// The agent database holds everything the legacy one has of the session; false whenever either
// side cannot be read.
bool fully_copied(sqlite::Connection& legacy, sqlite::Connection& agent, const std::string& id) {
  auto from = footprint(legacy, id);
  auto to = footprint(agent, id);
  return from && to && to->session_rows >= from->session_rows && to->messages >= from->messages &&
         to->assistant_rows >= from->assistant_rows && to->assistant_messages >= from->assistant_messages;
}

bool assistant_row_exists(sqlite::Connection& conn, const std::string& id) {
  auto f = footprint(conn, id);
  return f && f->assistant_rows > 0;
}

void copy_draft(const Path& data_dir, const std::string& session_id, const std::string& agent_id) {
  const Path draft = data_dir / "sessions" / session_id / "draft.json";
  if (!is_file(draft)) return;
  std::error_code ec;
  const Path drafts = data_dir / "agents" / agent_id / "drafts";
  fs::create_directories(drafts, ec);
  try {
    copy_entry(draft, drafts / (session_id + ".json"));
  } catch (const fs::filesystem_error&) {
  }
}

// Takes the legacy session folder away once its session is in the agent database: removed when
// it held nothing but the database and a draft that arrived, else set aside whole.
void retire_session_folder(const Path& data_dir, const std::string& session_id, const std::string& agent_id) {
  const Path folder = data_dir / "sessions" / session_id;
  bool only_copied = true;
  for (const auto& e : list_dir_entries(folder)) {
    if (e.name == "session.sqlite" || e.name == "session.sqlite-wal" || e.name == "session.sqlite-shm") continue;
    if (e.name == "draft.json" && is_file(data_dir / "agents" / agent_id / "drafts" / (session_id + ".json")))
      continue;
    only_copied = false;
  }
  std::error_code ec;
  if (only_copied) {
    fs::remove_all(folder, ec);
    return;
  }
  try {
    set_aside(data_dir, folder, Path("sessions") / session_id);
  } catch (const std::exception&) {
  }
}

// Moves one legacy session folder's database into the agent database. A legacy database that
// cannot be read is reported, kept and skipped; an agent database that cannot be written ends the
// consolidation when `strict`, else skips the session.
bool move_legacy_session(const Path& data_dir, const std::string& session_id, const std::string& agent_id,
                         bool strict, std::uint64_t& counter) {
  const Path legacy_path = data_dir / "sessions" / session_id / "session.sqlite";
  const Path agent_path = data_dir / "agents" / agent_id / "session.db";
  std::optional<sqlite::Connection> agent, legacy;
  try {
    agent.emplace(open_agent_session_db(agent_path));
  } catch (const std::exception&) {
    if (strict) throw;
    return false;
  }
  try {
    legacy.emplace(open_sqlite_read_write(legacy_path));
    copy_session(*legacy, *agent, session_id, agent_id);
  } catch (const std::exception& e) {
    const std::string error = e.what();
    const bool target_side = error.starts_with("failed to write");
    if (strict && target_side) throw;
    if (!target_side) warn_skipped_session(legacy_path, error);
    return false;
  }
  copy_draft(data_dir, session_id, agent_id);
  rewrite_stored_tool_ids(*agent);  // the copied rows may carry the old ids
  if (!fully_copied(*legacy, *agent, session_id)) return false;
  legacy.reset();
  agent.reset();
  retire_session_folder(data_dir, session_id, agent_id);
  ++counter;
  return true;
}

using SessionMap = std::map<std::string, std::string>;

void map_team_sessions(const Path& data_dir, SessionMap& map) {
  for (const auto& team : list_dir_entries(data_dir / "teams")) {
    if (!is_dir(team.path)) continue;
    std::map<std::string, std::string> members;
    if (auto doc = read_json_quietly(team.path / "team.json"); doc && doc->is_object()) {
      auto list = doc->find("members");
      if (list != doc->end() && list->is_array()) {
        for (const auto& m : *list) {
          auto id = text_at(m, "id");
          auto agent = text_at(m, "agentId");
          if (id && agent && is_agent_id(*agent)) members[*id] = *agent;
        }
      }
    }
    auto active = read_json_quietly(team.path / "active_sessions.json");
    if (!active || !active->is_object()) continue;
    for (const auto& [key, value] : active->items()) {
      std::optional<std::string> sid = value.is_string() ? std::optional(value.get<std::string>()) : text_at(value, "sessionId");
      if (!sid || !is_safe_component(*sid)) continue;
      std::optional<std::string> agent;
      std::size_t start = 0;
      for (;;) {
        const auto colon = key.find(':', start);
        const std::string piece = key.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (is_agent_id(piece)) {
          agent = piece;
          break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      if (!agent && !members.empty()) {
        const auto last = key.rfind(':');
        const std::string member = last == std::string::npos ? key : key.substr(last + 1);
        if (auto it = members.find(member); it != members.end()) agent = it->second;
      }
      if (agent) map[*sid] = *agent;
    }
  }
}

std::optional<std::string> owner_from_legacy_db(const Path& db, const std::string& session_id) {
  try {
    auto conn = open_sqlite_with_flags(db, sqlite::OpenFlags{.read_only = true});
    try {
      auto owner = conn.query_optional<std::optional<std::string>>(
          "SELECT project_id FROM sessions WHERE id = ?1 LIMIT 1", session_id);
      if (owner && *owner && is_agent_id(**owner)) return **owner;
    } catch (const std::exception&) {
    }
    auto stmt = conn.prepare("SELECT metadata_json FROM messages WHERE metadata_json LIKE '%agentId%' LIMIT 10");
    while (stmt.step()) {
      std::optional<std::string> text;
      try {
        text = stmt.get<std::optional<std::string>>(0);
      } catch (const std::exception&) {
        continue;
      }
      if (!text) continue;
      auto doc = vq::json::parse_value_or_discarded(*text);
      auto agent = text_at(doc, "agentId");
      if (agent && is_agent_id(*agent)) return agent;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void consolidate_central_db(const Path& data_dir, std::uint64_t& counter) {
  const Path core = data_dir / "core";
  const Path central = core / "session.db";
  if (!is_file(central)) {
    std::error_code ec;
    fs::remove(core / "session.db-wal", ec);
    fs::remove(core / "session.db-shm", ec);
    return;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  std::int64_t total = -1;
  bool all_present = true;
  try {
    auto db = open_sqlite_read_write(central);
    {
      auto stmt = db.prepare(
          "SELECT id, project_id FROM sessions WHERE project_id LIKE 'agt_%' OR project_id = '__assistant__'");
      while (stmt.step()) {
        try {
          rows.emplace_back(stmt.get<std::string>(0), stmt.get<std::string>(1));
        } catch (const std::exception&) {
          all_present = false;
        }
      }
    }
    total = db.query_value<std::int64_t>("SELECT count(*) FROM sessions");
    const std::string fallback = rows.empty() ? std::string() : default_agent_id(data_dir / "agents");
    for (const auto& [sid, owner] : rows) {
      const std::string agent = is_agent_id(owner) ? owner : fallback;
      std::error_code ec;
      fs::create_directories(data_dir / "agents" / agent, ec);
      try {
        auto target = open_agent_session_db(data_dir / "agents" / agent / "session.db");
        // A session already consolidated is not copied again: the agent database may hold newer
        // edits than this old copy.
        if (fully_copied(db, target, sid)) continue;
        copy_session(db, target, sid, agent);
        rewrite_stored_tool_ids(target);
        if (fully_copied(db, target, sid)) ++counter;
        else all_present = false;
      } catch (const std::exception&) {
        all_present = false;
      }
    }
  } catch (const std::exception&) {
    return;  // unreadable now: kept in place and tried again at the next start
  }
  if (!all_present) return;
  std::error_code ec;
  if (total == static_cast<std::int64_t>(rows.size())) {
    fs::remove(central, ec);
    fs::remove(core / "session.db-wal", ec);
    fs::remove(core / "session.db-shm", ec);
    return;
  }
  // Sessions whose owner is no agent stay readable, out of the way of the next start.
  try {
    for (const char* suffix : {"-wal", "-shm", ""}) {
      const Path p = core / (std::string("session.db") + suffix);
      if (entry_exists(p)) set_aside(data_dir, p, Path("core") / (std::string("session.db") + suffix));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

void init_legacy_session_schema(sqlite::Connection& conn) {
  try {
    conn.exec(kLegacySchema);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to initialize session schema: ") + e.what());
  }
}

sqlite::Connection open_agent_session_db(const Path& path) {
  sqlite::Connection conn = open_sqlite_or_fail(path, "failed to open");
  try {
    conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  } catch (const std::exception&) {
  }
  init_legacy_session_schema(conn);
  return conn;
}

std::set<std::string> consolidated_session_ids(const Path& data_dir) {
  std::set<std::string> ids;
  for (const auto& agent : list_dir_entries(data_dir / "agents")) {
    const Path db = agent.path / "session.db";
    if (!is_dir(agent.path) || !is_file(db)) continue;
    try {
      auto conn = open_sqlite_with_flags(db, sqlite::OpenFlags{.read_only = true});
      for (const char* sql : {"SELECT id FROM sessions", "SELECT session_id FROM assistant_sessions"}) {
        try {
          auto stmt = conn.prepare(sql);
          while (stmt.step()) {
            if (auto id = stmt.get<std::optional<std::string>>(0)) ids.insert(*id);
          }
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
  }
  return ids;
}

void consolidate_session_databases(const Path& data_dir, std::uint64_t& counter) {
  const Path agents = data_dir / "agents";
  if (!is_data_folder(agents)) return;
  std::error_code probe;
  fs::directory_iterator it(agents, probe);
  if (probe) return;

  // 1. Agents: documents, databases, memory databases.
  for (const auto& e : list_dir_entries(agents)) {
    if (left_as_link(e.path) || !is_dir(e.path) || !is_file(e.path / "agent.json")) continue;
    repair_agent_document(e.path / "agent.json");
    try {
      auto db = open_sqlite_read_write(e.path / "session.db");
      try {
        db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
        init_legacy_session_schema(db);
      } catch (const std::exception&) {
      }
      rewrite_stored_tool_ids(db);
    } catch (const std::exception&) {
    }
    try {
      agent_memory::open_agent_memory_db(agents, e.name);
    } catch (const std::exception&) {
    }
  }

  // 2-3. Who owns each legacy session.
  SessionMap map;
  map_team_sessions(data_dir, map);
  const Path sessions = data_dir / "sessions";
  for (const auto& s : list_dir_entries(sessions)) {
    if (map.count(s.name) || left_as_link(s.path) || !is_file(s.path / "session.sqlite")) continue;
    if (auto owner = owner_from_legacy_db(s.path / "session.sqlite", s.name)) map[s.name] = *owner;
  }

  // 4. Sessions with a known owner.
  for (const auto& [sid, agent] : map) {
    if (!is_dir(agents / agent) || !is_dir(sessions / sid) || !is_file(agents / agent / "agent.json") ||
        !is_file(sessions / sid / "session.sqlite"))
      continue;
    move_legacy_session(data_dir, sid, agent, true, counter);
  }

  // 5. The rest: the assistant's sessions go to the default agent.
  std::vector<DirEntry> remaining;
  for (auto& s : list_dir_entries(sessions))
    if (is_dir(s.path) && is_file(s.path / "session.sqlite")) remaining.push_back(std::move(s));
  if (!remaining.empty()) {
    const std::string fallback = default_agent_id(agents);
    for (const auto& s : remaining) {
      std::optional<std::string> agent;
      try {
        auto conn = open_sqlite_read_write(s.path / "session.sqlite");
        std::optional<std::optional<std::string>> owner;
        try {
          owner = conn.query_optional<std::optional<std::string>>(
              "SELECT project_id FROM sessions WHERE id = ?1 LIMIT 1", s.name);
        } catch (const std::exception& e) {
          if (!footprint(conn, s.name)) {
            warn_skipped_session(s.path / "session.sqlite", e.what());
            continue;
          }
        }
        if (owner) {
          if (*owner && is_agent_id(**owner)) agent = **owner;
          else if (*owner && **owner == "__assistant__") agent = fallback;
        } else if (assistant_row_exists(conn, s.name)) {
          agent = fallback;  // the built-in assistant's own session tables
        }
      } catch (const std::exception&) {
      }
      if (!agent) continue;
      std::error_code ec;
      fs::create_directories(agents / *agent, ec);
      move_legacy_session(data_dir, s.name, *agent, false, counter);
    }
  }

  // 6. The central database.
  consolidate_central_db(data_dir, counter);
}

}  // namespace vq::migration
