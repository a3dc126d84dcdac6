// Sessions and turns.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/remembered_history.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"
#include "common/util/os_error.hpp"

namespace vq::session {

namespace fs = std::filesystem;
using sqlite::bare;
using sqlite::Begin;
using sqlite::Transaction;
using sqlite::with_context;

namespace {

constexpr std::string_view kSessionColumns =
    "SELECT id, project_id, title, created_at_unix_ms, updated_at_unix_ms, archived FROM sessions";

SessionRecord decode_session_row(const sqlite::Statement& row) {
  SessionRecord s;
  s.id = row.get<std::string>(0);
  s.project_id = row.get<std::optional<std::string>>(1);
  s.title = row.get<std::string>(2);
  s.created_at_unix_ms = row.get<std::int64_t>(3);
  s.updated_at_unix_ms = row.get<std::int64_t>(4);
  s.archived = row.get<std::int64_t>(5) != 0;
  return s;
}

bool text_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Restores the normal busy time-out of a pooled read-only connection however the read ends.
struct BusyTimeoutScope {
  sqlite::Connection& conn;
  explicit BusyTimeoutScope(sqlite::Connection& c) : conn(c) { conn.set_busy_timeout(1000); }
  ~BusyTimeoutScope() {
    try {
      conn.set_busy_timeout(5000);
    } catch (...) {
    }
  }
};

std::vector<SessionRecord> read_all_sessions(sqlite::Connection& conn) {
  std::vector<SessionRecord> rows;
  auto stmt = conn.prepare(kSessionColumns);
  while (stmt.step()) rows.push_back(decode_session_row(stmt));
  return rows;
}

}  // namespace

SessionRecord SqliteSessionStore::create_session(const std::string& title,
                                                 const std::optional<std::string>& project_id) const {
  const auto now = now_unix_ms();
  const auto id = new_short_id("ses-");
  std::string clean_title(trim_space(title));
  if (clean_title.empty()) clean_title = "New Chat";
  const std::string path =
      location_.pinned_db_path
          ? *location_.pinned_db_path
          : ensure_default_agent(location_, project_id ? std::optional<std::string_view>(*project_id) : std::nullopt);
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw vq::Error(os_error_text(ec));
  }
  auto conn = open_session_db_connection(path);
  with_context(
      [&] {
        conn->execute(
            "INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms, archived)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, 0)",
            id, project_id, clean_title, now, now);
      },
      "failed to insert session");
  if (!location_.pinned_db_path) remember_session_db(location_.data_dir, id, path, true);
  return SessionRecord{id, project_id, clean_title, now, now, false};
}

namespace {
std::optional<SessionRecord> read_session_row(sqlite::Connection& conn, const std::string& session_id) {
  return with_context(
      [&]() -> std::optional<SessionRecord> {
        auto stmt = conn.prepare_cached(
            "SELECT id, project_id, title, created_at_unix_ms, updated_at_unix_ms, archived \n"
            "                 FROM sessions \n"
            "                 WHERE id = ?1");
        stmt.bind(1, session_id);
        if (!stmt.step()) return std::nullopt;
        return decode_session_row(stmt);
      },
      "failed to read session {}", session_id);
}
}  // namespace

std::optional<SessionRecord> SqliteSessionStore::get_session_row(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return read_session_row(*conn, session_id);
}

std::optional<std::optional<SessionRecord>> SqliteSessionStore::get_session_row_at_once(
    const std::string& session_id) const {
  // Only a database known to hold the session: any other lookup opens databases.
  const std::optional<std::string> path =
      location_.pinned_db_path ? location_.pinned_db_path : cached_session_db(location_, session_id, true);
  if (!path) return std::nullopt;
  auto conn = sqlite::reuse_idle_sqlite_pool_connection(*path, kSessionSchemaName);
  if (!conn) return std::nullopt;
  return read_session_row(**conn, session_id);
}

std::optional<SessionMetadata> SqliteSessionStore::get_session_metadata(const std::string& session_id) const {
  auto path = locate_session_db(location_, session_id);
  if (!path) return std::nullopt;
  auto conn = open_session_db_connection(*path);
  return with_context(
      [&]() -> std::optional<SessionMetadata> {
        auto stmt = conn->prepare(
            "SELECT role, team_id, parent_session_id, origin_source_type, origin_source_id,\n"
            "                    reflection_date, session_status, reflection_completed_at_unix_ms\n"
            "             FROM sessions WHERE id = ?1");
        stmt.bind(1, session_id);
        if (!stmt.step()) return std::nullopt;
        auto role_text = stmt.get<std::string>(0);
        auto role = parse_session_role(role_text);
        if (!role) throw sqlite::SqliteError(20 /* SQLITE_MISMATCH */, "invalid session role: " + role_text);
        SessionMetadata m;
        m.role = *role;
        m.team_id = stmt.get<std::optional<std::string>>(1);
        m.parent_session_id = stmt.get<std::optional<std::string>>(2);
        m.origin_source_type = stmt.get<std::optional<std::string>>(3);
        m.origin_source_id = stmt.get<std::optional<std::string>>(4);
        m.reflection_date = stmt.get<std::optional<std::string>>(5);
        m.session_status = stmt.get<std::optional<std::string>>(6);
        m.reflection_completed_at_unix_ms = stmt.get<std::optional<std::int64_t>>(7);
        return m;
      },
      "failed to read session metadata for {}", session_id);
}

bool SqliteSessionStore::update_session_metadata(const std::string& session_id, const SessionMetadata& m) const {
  auto path = locate_session_db(location_, session_id);
  if (!path) return false;
  auto conn = open_session_db_connection(*path);
  auto changed = with_context(
      [&] {
        return conn->execute(
            "UPDATE sessions SET role = ?2, team_id = ?3, parent_session_id = ?4,\n"
            "                    origin_source_type = ?5, origin_source_id = ?6, reflection_date = ?7,\n"
            "                    session_status = ?8, reflection_completed_at_unix_ms = ?9\n"
            "                 WHERE id = ?1",
            session_id, session_role_text(m.role), m.team_id, m.parent_session_id, m.origin_source_type,
            m.origin_source_id, m.reflection_date, m.session_status, m.reflection_completed_at_unix_ms);
      },
      "failed to update session metadata for {}", session_id);
  return changed > 0;
}

bool SqliteSessionStore::rename_session(const std::string& session_id, const std::string& title) const {
  auto path = locate_session_db(location_, session_id);
  if (!path) return false;
  auto conn = open_session_db_connection(*path);
  auto changed = with_context(
      [&] { return conn->execute("UPDATE sessions SET title = ?2 WHERE id = ?1", session_id, title); },
      "failed to rename session {}", session_id);
  return changed > 0;
}

std::vector<SessionRecord> SqliteSessionStore::list_sessions(const std::optional<std::string>& project_id) const {
  const std::string filter(project_id ? trim_space(*project_id) : std::string_view());
  std::vector<std::string> databases;
  if (!location_.pinned_db_path && !filter.empty() && is_valid_owner_id(filter)) {
    std::error_code ec;
    const bool folder = fs::is_directory(fs::path(agents_dir(location_.data_dir)) / filter, ec);
    if (!filter.starts_with("agt_") && !folder) {
      databases = candidate_session_dbs(location_);
    } else {
      auto db = agent_session_db_path(location_.data_dir, filter);
      if (fs::exists(db, ec)) databases.push_back(db);
    }
  } else {
    databases = candidate_session_dbs(location_);
  }

  std::vector<SessionRecord> rows;
  for (const auto& db : databases) {
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(sqlite::open_readonly_sqlite_pool_connection(db));
    } catch (const vq::Error&) {
      continue;
    }
    std::vector<SessionRecord> found;
    try {
      BusyTimeoutScope busy(**conn);
      found = read_all_sessions(**conn);
    } catch (const sqlite::SqliteError& e) {
      conn.reset();
      if (!text_has(e.what(), "no such column") && !text_has(e.what(), "no such table")) continue;
      // An older layout: migrate it through a read-write connection, then read again.
      auto rw = open_session_db_connection(db);
      found = bare([&] { return read_all_sessions(*rw); });
    }
    rows.insert(rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  if (project_id) {
    std::erase_if(rows, [&](const SessionRecord& r) { return !r.project_id || *r.project_id != *project_id; });
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SessionRecord& a, const SessionRecord& b) {
    if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
    return a.id < b.id;
  });
  return rows;
}

std::vector<SessionRecord> SqliteSessionStore::empty_session_list(const std::string& /*unused*/) const { return {}; }

bool SqliteSessionStore::delete_session(const std::string& session_id) const {
  bool deleted = false;
  std::optional<std::string> open_failure;
  for (const auto& db : candidate_session_dbs(location_)) {
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(open_session_db_connection(db));
    } catch (const vq::Error& e) {
      if (!open_failure) open_failure = e.what();
      continue;
    }
    auto& c = **conn;
    bool present = with_context(
        [&] { return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", session_id); },
        "failed to read session {}", session_id);
    if (!present) continue;
    std::optional<Transaction> tx;
    with_context([&] { tx.emplace(c); }, "failed to start session delete");
    with_context([&] { c.execute("DELETE FROM messages WHERE session_id = ?1", session_id); },
                 "failed to delete messages for {}", session_id);
    with_context([&] { c.execute("DELETE FROM turns WHERE session_id = ?1", session_id); },
                 "failed to delete turns for {}", session_id);
    with_context([&] { c.execute("DELETE FROM session_compactions WHERE session_id = ?1", session_id); },
                 "failed to delete compactions for {}", session_id);
    with_context([&] { c.execute("DELETE FROM session_drafts WHERE session_id = ?1", session_id); },
                 "failed to delete draft for {}", session_id);
    // The session's queue (items and settings) stays: it is kept under the session id whether or
    // not a session of that id exists.
    auto removed = with_context([&] { return c.execute("DELETE FROM sessions WHERE id = ?1", session_id); },
                                "failed to delete session {}", session_id);
    with_context([&] { tx->commit(); }, "failed to commit session delete");
    if (removed > 0) deleted = true;
  }
  if (open_failure) throw vq::Error(*open_failure);
  forget_session_db(location_, session_id);
  return deleted;
}

namespace {
// The turn's row (and its session's, when missing) inside the caller's transaction.
void insert_turn_rows(sqlite::Connection& c, const TurnRecord& turn) {
  bool exists = with_context(
      [&] { return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", turn.session_id); },
      "failed to read session {}", turn.session_id);
  if (!exists) {
    const auto now = now_unix_ms();
    with_context(
        [&] {
          c.execute(
              "INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms, archived)\n"
              "                 VALUES (?1, NULL, 'Chat', ?2, ?3, 0)",
              turn.session_id, now, now);
        },
        "failed to ensure session {}", turn.session_id);
  }
  with_context(
      [&] {
        c.execute(
            "INSERT INTO turns (id, session_id, status, created_at_unix_ms, completed_at_unix_ms, metadata_json)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            turn.id, turn.session_id, turn.status, turn.created_at_unix_ms, turn.completed_at_unix_ms,
            turn.metadata_json);
      },
      "failed to insert turn");
}

// A message written inside the caller's transaction under a savepoint of its own: when it fails,
// what the transaction wrote before it is kept. Its failure, or none.
std::exception_ptr write_message_or_keep_the_rest(sqlite::Connection& c, const StoredSessionMessage& message) {
  std::exception_ptr failure;
  with_context([&] { c.execute("SAVEPOINT turn_message"); }, "failed to start message write");
  try {
    write_message_rows(c, message, nullptr);
    with_context([&] { c.execute("RELEASE turn_message"); }, "failed to commit message write");
  } catch (...) {
    failure = std::current_exception();
    with_context(
        [&] {
          c.execute("ROLLBACK TO turn_message");
          c.execute("RELEASE turn_message");
        },
        "failed to undo message write");
  }
  return failure;
}

// `rows` and then `message` in one transaction on the session's database; what `rows` wrote is
// kept when the message fails, whose error is then thrown. The session's active messages after
// the commit, when they are known without reading them (see RememberedMessagesWrite); a caller
// that does not want them says so, and may get none.
template <class Rows>
std::shared_ptr<const std::vector<StoredSessionMessage>> write_turn_rows_and_message_on(
    sqlite::Connection& c, Rows rows, const StoredSessionMessage* message, bool list_wanted) {
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c, Begin::Immediate); }, "failed to start turn write");
  rows(c);
  std::optional<RememberedMessagesWrite> remembered;
  if (message) remembered.emplace(c, message->session_id, list_wanted);
  std::exception_ptr message_failure = message ? write_message_or_keep_the_rest(c, *message) : nullptr;
  if (remembered && !message_failure) remembered->wrote(*message);
  with_context([&] { tx->commit(); }, "failed to commit turn write");
  if (message_failure) std::rethrow_exception(message_failure);
  return remembered ? remembered->committed() : nullptr;
}

template <class Rows>
void write_turn_rows_and_message(const SessionDbLocation& location, const std::string& session_id, Rows rows,
                                 const StoredSessionMessage& message) {
  auto conn = open_session_db_for_store(location, session_id);
  write_turn_rows_and_message_on(*conn, std::move(rows), &message, false);
}

void set_turn_status(sqlite::Connection& c, const std::string& turn_id, const std::string& status,
                     std::optional<std::int64_t> completed_at_unix_ms) {
  with_context(
      [&] {
        c.execute("UPDATE turns SET status = ?1, completed_at_unix_ms = ?2 WHERE id = ?3", status,
                  completed_at_unix_ms, turn_id);
      },
      "failed to update turn status");
}
}  // namespace

void SqliteSessionStore::create_turn(const TurnRecord& turn) const {
  auto conn = open_session_db_for_store(location_, turn.session_id);
  auto& c = *conn;
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c, Begin::Immediate); }, "failed to start turn write");
  insert_turn_rows(c, turn);
  with_context([&] { tx->commit(); }, "failed to commit turn write");
}

void SqliteSessionStore::store_turn_start(const std::optional<TurnRecord>& turn,
                                          const std::optional<StoredSessionMessage>& message) const {
  if (!turn) {
    if (message) append_message(*message);
    return;
  }
  if (!message) {
    create_turn(*turn);
    return;
  }
  write_turn_rows_and_message(
      location_, turn->session_id, [&](sqlite::Connection& c) { insert_turn_rows(c, *turn); }, *message);
}

std::shared_ptr<const std::vector<StoredSessionMessage>> SqliteSessionStore::store_turn_start_and_list(
    const std::string& session_id, const std::optional<TurnRecord>& turn,
    const std::optional<StoredSessionMessage>& message, const std::function<void(std::exception_ptr)>& stored) const {
  if ((turn && turn->session_id != session_id) || (message && message->session_id != session_id)) {
    // Rows of another session: written where they belong, the session read on its own.
    try {
      store_turn_start(turn, message);
    } catch (...) {
      stored(std::current_exception());
      return nullptr;
    }
    stored(nullptr);
    return std::make_shared<std::vector<StoredSessionMessage>>(list_active_messages(session_id));
  }
  std::optional<sqlite::PooledConnection> conn;
  std::shared_ptr<const std::vector<StoredSessionMessage>> known;
  try {
    conn.emplace(open_session_db_for_store(location_, session_id));
    if (turn || message) {
      known = write_turn_rows_and_message_on(
          **conn, [&](sqlite::Connection& c) { if (turn) insert_turn_rows(c, *turn); }, message ? &*message : nullptr,
          true);
    }
  } catch (...) {
    stored(std::current_exception());
    return nullptr;
  }
  stored(nullptr);
  if (known) return known;
  return read_and_remember_active_messages(**conn, session_id);
}

void SqliteSessionStore::store_turn_end(const std::string& turn_id, const std::string& status,
                                        std::optional<std::int64_t> completed_at_unix_ms,
                                        const std::optional<StoredSessionMessage>& message) const {
  auto session = find_turn_session(turn_id);
  if (!message || !session || *session != message->session_id) {
    update_turn_status(turn_id, status, completed_at_unix_ms);
    if (message) append_message(*message);
    return;
  }
  write_turn_rows_and_message(
      location_, *session,
      [&](sqlite::Connection& c) { set_turn_status(c, turn_id, status, completed_at_unix_ms); }, *message);
}

std::optional<std::string> SqliteSessionStore::find_turn_session(const std::string& turn_id) const {
  std::optional<std::string> failure;
  for (const auto& db : candidate_session_dbs(location_)) {
    try {
      auto conn = open_session_db_connection(db);
      auto session = bare(
          [&] { return conn->query_optional<std::string>("SELECT session_id FROM turns WHERE id = ?1", turn_id); });
      if (session) return session;
    } catch (const vq::Error& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) throw vq::Error(*failure);
  return std::nullopt;
}

void SqliteSessionStore::update_turn_status(const std::string& turn_id, const std::string& status,
                                            std::optional<std::int64_t> completed_at_unix_ms) const {
  auto session = find_turn_session(turn_id);
  if (!session) return;
  auto conn = open_session_db_for_store(location_, *session);
  set_turn_status(*conn, turn_id, status, completed_at_unix_ms);
}

std::optional<TurnRecord> SqliteSessionStore::get_turn(const std::string& session_id,
                                                       const std::string& turn_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  auto stmt = with_context(
      [&] {
        return conn->prepare(
            "SELECT id, session_id, status, created_at_unix_ms, completed_at_unix_ms, metadata_json FROM turns "
            "WHERE id = ?1");
      },
      "failed to prepare turn lookup");
  return with_context(
      [&]() -> std::optional<TurnRecord> {
        stmt.bind(1, turn_id);
        if (!stmt.step()) return std::nullopt;
        return decode_turn_row(stmt);
      },
      "failed to load turn {}", turn_id);
}

void SqliteSessionStore::update_turn_metadata(const std::string& turn_id,
                                              const std::optional<std::string>& metadata_json) const {
  auto session = find_turn_session(turn_id);
  if (!session) return;
  auto conn = open_session_db_for_store(location_, *session);
  auto& c = *conn;
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c); }, "failed to start turn metadata transaction");
  with_context([&] { c.execute("UPDATE turns SET metadata_json = ?1 WHERE id = ?2", metadata_json, turn_id); },
               "failed to update turn metadata");
  if (metadata_json) {
    auto turn_object = parse_json_or_discarded(*metadata_json);
    if (turn_object.is_object()) {
      std::vector<std::pair<std::string, std::optional<std::string>>> messages;
      with_context(
          [&] {
            auto stmt = c.prepare("SELECT id, metadata_json FROM messages WHERE turn_id = ?1 AND role = 'assistant'");
            stmt.bind(1, turn_id);
            while (stmt.step())
              messages.emplace_back(stmt.get<std::string>(0), stmt.get<std::optional<std::string>>(1));
          },
          "failed to read assistant messages for turn {}", turn_id);
      for (const auto& [id, meta] : messages) {
        auto merged = overlay_turn_metadata(meta, turn_object);
        with_context([&] { c.execute("UPDATE messages SET metadata_json = ?1 WHERE id = ?2", merged, id); },
                     "failed to mirror turn metadata onto message {}", id);
      }
    }
  }
  with_context([&] { tx->commit(); }, "failed to commit turn metadata");
}

std::optional<std::string> SqliteSessionStore::latest_turn_id(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return with_context(
      [&] {
        return conn->query_optional<std::string>(
            "SELECT id FROM turns WHERE session_id = ?1 ORDER BY created_at_unix_ms DESC, rowid DESC LIMIT 1",
            session_id);
      },
      "failed to read latest turn");
}

std::vector<TurnRecord> SqliteSessionStore::list_turns_for_session(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return bare([&] {
    std::vector<TurnRecord> out;
    auto stmt = conn->prepare(
        "SELECT id, session_id, status, created_at_unix_ms, completed_at_unix_ms, metadata_json FROM turns WHERE "
        "session_id = ?1 ORDER BY created_at_unix_ms, rowid");
    stmt.bind(1, session_id);
    while (stmt.step()) out.push_back(decode_turn_row(stmt));
    return out;
  });
}

std::uint64_t SqliteSessionStore::move_session_messages(const std::string& source,
                                                        const std::string& destination) const {
  if (source == destination) fail("INVALID_ARGUMENT", "move_session_messages needs two different sessions");
  const auto source_path = resolve_session_db_path(location_, source);
  const auto destination_path = resolve_session_db_path(location_, destination);
  if (source_path != destination_path) fail("FAILED_PRECONDITION", "sessions live in different databases");
  auto conn = open_session_db_connection(source_path);
  auto& c = *conn;
  for (const auto* id : {&source, &destination}) {
    bool exists = with_context(
        [&] { return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", *id); },
        "[INTERNAL] failed to read session {}", *id);
    if (!exists) fail("NOT_FOUND", fmt::format("session {} not found", *id));
  }
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c); }, "[INTERNAL] failed to start session move");
  auto highest = with_context(
      [&] {
        return c.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = ?1",
                                           destination);
      },
      "[INTERNAL] failed to read destination max seq");
  std::vector<std::int64_t> rowids;
  with_context(
      [&] {
        auto stmt = c.prepare(
            "SELECT rowid FROM messages WHERE session_id = ?1\n"
            "                     ORDER BY COALESCE(seq, 0) ASC, created_at_unix_ms ASC, rowid ASC");
        stmt.bind(1, source);
        while (stmt.step()) rowids.push_back(stmt.get<std::int64_t>(0));
      },
      "[INTERNAL] failed to list moved messages");
  auto update = with_context([&] { return c.prepare("UPDATE messages SET session_id = ?1, seq = ?2 WHERE rowid = ?3"); },
                             "[INTERNAL] failed to prepare message move");
  with_context(
      [&] {
        for (auto rowid : rowids) update.reset().bind(1, destination).bind(2, ++highest).bind(3, rowid).run();
      },
      "[INTERNAL] failed to move messages from {} to {}", source, destination);
  with_context([&] { c.execute("UPDATE turns SET session_id = ?1 WHERE session_id = ?2", destination, source); },
               "[INTERNAL] failed to move turns from {} to {}", source, destination);
  with_context(
      [&] { c.execute("UPDATE sessions SET updated_at_unix_ms = ?1 WHERE id = ?2", now_unix_ms(), destination); },
      "[INTERNAL] failed to touch session {}", destination);
  with_context([&] { c.execute("UPDATE sessions SET archived = 1 WHERE id = ?1", source); },
               "[INTERNAL] failed to archive session {}", source);
  with_context([&] { tx->commit(); }, "[INTERNAL] failed to commit session move");
  return rowids.size();
}

}  // namespace vq::session
