// Agent-side steps of the layout migration: legacy session files and the main database into
// per-session databases, tools and skills into agent.json, memory folders into memorys, draft
// files into the session_drafts table, and the session folders left empty.
#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/error.hpp"
#include "common/fs/json_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/migration/consolidate.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/v2_steps.hpp"

namespace vq::migration::v2 {

namespace fs = std::filesystem;


std::optional<nlohmann::json> read_json_file(const Path& p) {
  if (!entry_exists(p)) return std::nullopt;
  try {
    return vq::json::parse_value(read_text_file(p, kWholeReadBound));
  } catch (const vq::json::Error& e) {
    fail_at("failed to parse", p, e.what());  // the reader's own words and position
  }
}

namespace {

bool table_exists(sqlite::Connection& conn, std::string_view table) {
  try {
    return conn.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table)
        .has_value();
  } catch (const std::exception& e) {
    throw Error("failed to inspect table " + std::string(table) + ": " + e.what());
  }
}

std::vector<std::string> text_column(sqlite::Connection& conn, std::string_view sql, std::string_view failure) {
  std::vector<std::string> out;
  try {
    auto stmt = conn.prepare(sql);
    while (stmt.step()) {
      if (stmt.column_type(0) == sqlite::ColumnType::Text) out.push_back(stmt.get<std::string>(0));
    }
  } catch (const std::exception& e) {
    throw Error(std::string(failure) + ": " + e.what());
  }
  return out;
}

// Writes a per-session database: a new one is built under a temporary name and renamed into
// place only when complete, so a crash never leaves a partial database that a later run would
// skip as done; an existing one gets its rows in one transaction.
template <class Fill>
void write_session_db(const Path& target, Fill fill) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) fail_at("failed to create", target.parent_path(), os_error_text(ec));
  const bool fresh = !entry_exists(target);
  const Path path = fresh ? target.parent_path() / ".session.sqlite.partial" : target;
  if (fresh) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix, ec);
  }
  {
    sqlite::Connection conn = open_sqlite_or_fail(path, "failed to create");
    init_legacy_session_schema(conn);
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    fill(conn);
    tx.commit();
  }  // closing checkpoints the WAL into the file
  if (fresh) {
    fs::rename(path, target, ec);
    if (ec) fail_at("failed to create", target, os_error_text(ec));
  }
}

}  // namespace

void ensure_legacy_session_columns(sqlite::Connection& conn) {
  init_legacy_session_schema(conn);
  struct Column {
    const char* name;
    const char* statement;
  };
  static constexpr std::array<Column, 10> kColumns{{
      {"archived", "ALTER TABLE sessions ADD COLUMN archived INTEGER NOT NULL DEFAULT 0"},
      {"project_id", "ALTER TABLE sessions ADD COLUMN project_id TEXT"},
      {"role",
       "ALTER TABLE sessions ADD COLUMN role TEXT NOT NULL DEFAULT 'main' CHECK (role IN ('main', 'topic', "
       "'reflection'))"},
      {"team_id", "ALTER TABLE sessions ADD COLUMN team_id TEXT"},
      {"parent_session_id", "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT"},
      {"origin_source_type", "ALTER TABLE sessions ADD COLUMN origin_source_type TEXT"},
      {"origin_source_id", "ALTER TABLE sessions ADD COLUMN origin_source_id TEXT"},
      {"reflection_date", "ALTER TABLE sessions ADD COLUMN reflection_date TEXT"},
      {"session_status", "ALTER TABLE sessions ADD COLUMN session_status TEXT"},
      {"reflection_completed_at_unix_ms", "ALTER TABLE sessions ADD COLUMN reflection_completed_at_unix_ms INTEGER"},
  }};
  auto has = [&](const char* table, const char* column) {
    try {
      return conn
          .query_optional<std::int64_t>(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1",
                                        column)
          .has_value();
    } catch (const std::exception& e) {
      throw Error(std::string("failed to inspect ") + table + "." + column + ": " + e.what());
    }
  };
  auto run = [&](const char* statement, const std::string& failure) {
    try {
      conn.exec(statement);
    } catch (const std::exception& e) {
      throw Error(failure + ": " + e.what());
    }
  };
  for (const auto& c : kColumns) {
    if (!has("sessions", c.name)) run(c.statement, std::string("failed to add sessions.") + c.name);
  }
  if (has("session_drafts", "draft_json") && !has("session_drafts", "payload_json"))
    run("ALTER TABLE session_drafts RENAME COLUMN draft_json TO payload_json",
        "failed to migrate session_drafts.payload_json");
  if (!has("session_drafts", "turn_id"))
    run("ALTER TABLE session_drafts ADD COLUMN turn_id TEXT NOT NULL DEFAULT ''", "failed to migrate session_drafts.turn_id");
  if (!has("session_drafts", "updated_at_ms"))
    run("ALTER TABLE session_drafts ADD COLUMN updated_at_ms INTEGER NOT NULL DEFAULT 0",
        "failed to migrate session_drafts.updated_at_ms");
}

void move_agent_session_files(const Path& d) {
  for (const auto& agent : list_dir_entries(d / "agents")) {
    const Path folder = agent.path / "sessions";
    if (left_as_link(agent.path) || left_as_link(folder) || !is_dir(folder)) continue;
    for (const auto& e : list_dir_entries(folder)) {
      if (left_as_link(e.path)) continue;
      const Path p(e.name);
      if (p.extension() != ".sqlite") continue;
      const std::string stem = p.stem().string();
      if (!is_valid_utf8(stem) || stem.empty() || stem.front() == '.') continue;
      const Path target_dir = d / "sessions" / stem;
      std::error_code ec;
      fs::create_directories(target_dir, ec);
      if (ec) fail_at("failed to create", target_dir, os_error_text(ec));
      if (entry_exists(target_dir / "session.sqlite")) continue;
      // The companions go first: a database is never at its new place without its WAL.
      for (const char* suffix : {"-wal", "-shm"}) {
        const Path companion = e.path.string() + suffix;
        if (is_file(companion)) move_file(companion, target_dir / (std::string("session.sqlite") + suffix));
      }
      move_file(e.path, target_dir / "session.sqlite");
    }
    remove_dir_if_empty(folder);
  }
}

bool main_database_pending(const Path& d) {
  const Path db = d / "velquine.db";
  if (!is_file(db) || is_empty_regular_file(db)) return false;
  std::set<std::string> ids;
  try {
    auto conn = open_sqlite_with_flags(db, sqlite::OpenFlags{.read_only = true});
    for (const char* table : {"sessions", "assistant_sessions"}) {
      if (!migration_table_exists(conn, table)) continue;
      const std::string column = std::string_view(table) == "sessions" ? "id" : "session_id";
      for (auto& id : text_column(conn, "SELECT " + column + " FROM " + table, "failed to read sessions"))
        ids.insert(std::move(id));
    }
  } catch (const std::exception&) {
    return false;  // unreadable: the full migration reports it when something else runs it
  }
  if (ids.empty()) return false;
  const auto done = consolidated_session_ids(d);
  // An id the split skips stays in the database for good: it leaves nothing pending, or every
  // start would run the migration again.
  for (const auto& id : ids)
    if (is_safe_component(id) && !done.count(id) && !entry_exists(d / "sessions" / id / "session.sqlite")) return true;
  return false;
}

namespace {
// A session id names a folder: one that is no safe path component stays in the old database
// (kept aside), where the copy would write outside sessions/.
bool usable_session_id(const std::string& id, const Path& db) {
  if (is_safe_component(id)) return true;
  log::warn(kLogTarget, "v2_agents|session_id_unusable", {{"path", display(db)}, {"session_id", id}});
  return false;
}
}  // namespace

void split_main_database(const Path& d, LayoutMigrationSummary& summary) {
  const Path db = d / "velquine.db";
  if (!is_file(db)) return;
  if (is_empty_regular_file(db)) return;
  // Read only: the old database is never changed, so it can be kept as it is.
  sqlite::Connection conn;
  try {
    conn = open_sqlite_with_flags(db, sqlite::OpenFlags{.read_only = true});
  } catch (const std::exception& e) {
    fail_at("failed to open", db, e.what());
  }
  // Sessions that an agent database already holds were split and consolidated by an earlier
  // run; copying them again would overwrite what the user changed since.
  const auto consolidated = consolidated_session_ids(d);
  if (table_exists(conn, "sessions")) {
    for (const auto& id : text_column(conn, "SELECT id FROM sessions", "failed to read sessions")) {
      if (!usable_session_id(id, db) || consolidated.count(id)) continue;
      const Path target = d / "sessions" / id / "session.sqlite";
      if (entry_exists(target)) continue;
      write_session_db(target, [&](sqlite::Connection& out) {
        copy_table_rows(conn, out, "sessions", "id", id);
        copy_table_rows(conn, out, "turns", "session_id", id);
        copy_table_rows(conn, out, "messages", "session_id", id);
      });
      ++summary.sessions;
    }
  }
  if (table_exists(conn, "assistant_sessions")) {
    for (const auto& id :
         text_column(conn, "SELECT session_id FROM assistant_sessions", "failed to read assistant sessions")) {
      if (!usable_session_id(id, db) || consolidated.count(id)) continue;
      write_session_db(d / "sessions" / id / "session.sqlite", [&](sqlite::Connection& out) {
        copy_table_rows(conn, out, "assistant_sessions", "session_id", id);
        copy_table_rows(conn, out, "assistant_messages", "session_id", id);
      });
      ++summary.sessions;
    }
  }
}

void fold_agent_tools_and_skills(const Path& d) {
  for (const auto& agent : list_dir_entries(d / "agents")) {
    const Path doc_path = agent.path / "agent.json";
    if (left_as_link(agent.path) || !is_file(doc_path)) continue;
    // A profile that cannot be read or parsed ends the migration (its files stay for the next start).
    std::optional<nlohmann::json> doc = read_json_file(doc_path);
    if (!doc || !doc->is_object()) continue;
    bool added = false;
    std::vector<Path> carried;
    for (const auto& [file, key] : {std::pair{"tools.json", "tools"}, std::pair{"skills.json", "skills"}}) {
      const Path p = agent.path / file;
      if (!is_file(p)) continue;
      std::optional<nlohmann::json> value;
      try {
        value = read_json_file(p);
      } catch (const std::exception&) {
        continue;  // unreadable: stays where it is
      }
      if (!value) continue;
      if (!doc->contains(key)) {
        (*doc)[key] = std::move(*value);
        added = true;
      }
      carried.push_back(p);
    }
    if (added) write_json_file_atomically(doc_path, *doc);
    for (const auto& p : carried) {
      std::error_code ec;
      fs::remove(p, ec);
      if (ec) fail_at("failed to remove", p, os_error_text(ec));
    }
  }
}

namespace {
// "mem_" and 32 lower-case hexadecimal digits, the form this step makes.
bool is_generated_memory_key(std::string_view key) {
  if (key.size() != 36 || !key.starts_with("mem_")) return false;
  return std::all_of(key.begin() + 4, key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

void move_agent_memories(const Path& d, LayoutMigrationSummary& summary) {
  for (const auto& agent : list_dir_entries(d / "agents")) {
    const Path memory = agent.path / "memory";
    if (left_as_link(agent.path) || left_as_link(memory) || !is_dir(memory)) continue;
    if (list_dir_entries(memory).empty()) {
      std::error_code ec;
      fs::remove(memory, ec);
      continue;
    }
    const Path doc_path = agent.path / "agent.json";
    std::optional<nlohmann::json> doc;
    try {
      doc = read_json_file(doc_path);
    } catch (const std::exception&) {
    }
    // The key goes into the profile before the folder moves, so a run that dies in between
    // never leaves the memories without the key that finds them: the next run finds a key of
    // the generated form still unused and moves the folder to it. Any other earlier value is
    // replaced by a new key.
    std::string key;
    if (doc && doc->is_object()) {
      auto it = doc->find("memoryKey");
      if (it != doc->end() && it->is_string() && is_generated_memory_key(it->get<std::string>()) &&
          !entry_exists(d / "memorys" / it->get<std::string>()))
        key = it->get<std::string>();
    }
    if (key.empty()) key = "mem_" + md5_hex(std::to_string(unix_ms()) + uuid_v4());
    if (doc && doc->is_object() && (*doc)["memoryKey"] != key) {
      (*doc)["memoryKey"] = key;
      write_json_file_atomically(doc_path, *doc);
    }
    move_dir(memory, d / "memorys" / key);
    ++summary.memories;
  }
}

void import_agent_drafts(const Path& d) {
  for (const auto& agent : list_dir_entries(d / "agents")) {
    if (left_as_link(agent.path) || !is_dir(agent.path) || !is_safe_component(agent.name)) continue;
    const Path drafts = agent.path / "drafts";
    if (left_as_link(drafts) || !is_dir(drafts)) continue;
    const Path db_path = agent.path / "session.db";
    sqlite::Connection conn = open_sqlite_or_fail(db_path, "failed to open");
    ensure_legacy_session_columns(conn);
    for (const auto& e : list_dir_entries(drafts)) {
      if (!is_file(e.path) || Path(e.name).extension() != ".json") continue;
      std::error_code read_error;
      auto read = read_file(e.path, read_error, kWholeReadBound, Links::follow);
      if (!read) {
        log::warn(kLogTarget, "v2_agents|draft_unreadable",
                  {{"path", display(e.path)}, {"error", os_error_text(read_error)}});
        continue;
      }
      const std::string text = std::move(*read);
      auto doc = vq::json::parse_value_or_discarded(text);
      if (doc.is_discarded()) {
        log::warn(kLogTarget, "v2_agents|draft_invalid", {{"path", display(e.path)}, {"error", "invalid JSON"}});
        continue;
      }
      auto trimmed = [&](const char* key) -> std::string {
        if (!doc.is_object()) return {};
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return {};
        return std::string(vq::trim(it->get_ref<const std::string&>()));
      };
      std::string session_id = trimmed("sessionId");
      if (session_id.empty()) {
        const std::string stem = Path(e.name).stem().string();
        session_id = is_valid_utf8(stem) ? stem : "";
      }
      const std::string turn_id = trimmed("turnId");
      if (!is_safe_component(session_id) || turn_id.empty()) {
        log::warn(kLogTarget, "v2_agents|draft_identity_missing", {{"path", display(e.path)}});
        continue;
      }
      std::int64_t updated = unix_ms();
      if (doc.is_object()) {
        auto it = doc.find("updatedAtUnixMs");
        if (it != doc.end() && it->is_number_integer()) updated = it->get<std::int64_t>();
      }
      try {
        conn.execute(
            "INSERT OR IGNORE INTO session_drafts\n(session_id, turn_id, payload_json, updated_at_ms)\n"
            "VALUES (?1, ?2, ?3, ?4)",
            session_id, turn_id, text, updated);
      } catch (const std::exception& ex) {
        throw Error("failed to write draft " + session_id + ": " + ex.what());
      }
      std::error_code ec;
      fs::remove(e.path, ec);
      if (ec) fail_at("failed to remove", e.path, os_error_text(ec));
    }
    remove_dir_if_empty(drafts);
  }
}

void remove_empty_session_folders(const Path& d) {
  const Path sessions = d / "sessions";
  if (!is_dir(sessions)) return;
  for (const auto& e : list_dir_entries(sessions)) {
    std::error_code ec;
    if (!is_dir(e.path) || !fs::is_empty(e.path, ec) || ec) continue;
    fs::remove(e.path, ec);
    if (ec) fail_at("failed to remove", e.path, os_error_text(ec));
  }
  remove_dir_if_empty(sessions);
}

}  // namespace vq::migration::v2
