#include "infra/sqlite_session_repository/gc.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::session {

using nlohmann::json;
using sqlite::Begin;
using sqlite::Connection;
using sqlite::Transaction;
using sqlite::with_context;

namespace {

constexpr std::string_view kLogTarget = "velquined_infra::sqlite_session_repository::gc";

constexpr std::size_t kSlimKeyChars = 512;
constexpr std::size_t kSlimAttachmentChars = 256;
constexpr std::size_t kSlimListLimit = 64;
constexpr std::uint64_t kVacuumFreeBytes = 10'485'760;

std::uint64_t non_negative(std::int64_t v) noexcept { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  return std::string(truncate_chars(text, max_chars));
}

// A value as text: strings as they are, anything else as its compact JSON.
std::string value_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json slim_attachment_entries(const json& entries) {
  static constexpr std::array<const char*, 5> kKeys{"attachmentId", "id", "name", "mimeType", "type"};
  json kept = json::array();
  for (const auto& entry : entries) {
    if (kept.size() >= kSlimListLimit) break;
    if (!entry.is_object()) continue;
    json slim = json::object();
    for (const char* key : kKeys) {
      const auto it = entry.find(key);
      if (it != entry.end() && it->is_string()) slim[key] = cut_chars(it->get_ref<const std::string&>(), kSlimAttachmentChars);
    }
    if (!slim.empty()) kept.push_back(std::move(slim));
  }
  return kept;
}

json slim_attachment_ids(const json& ids) {
  json kept = json::array();
  for (const auto& id : ids) {
    if (kept.size() >= kSlimListLimit) break;
    if (id.is_string()) kept.push_back(id);
  }
  return kept;
}

std::string pruned_fallback(std::uint64_t original_bytes, std::int64_t now) {
  return fmt::format(R"({{"pruned":true,"originalBytes":{},"prunedAtUnixMs":{}}})", original_bytes, now);
}

// Column 0 of a counting query or pragma; a failure or a negative value reads as 0.
template <class... A>
std::uint64_t count_or_zero(Connection& conn, std::string_view sql, const A&... args) noexcept {
  try {
    return non_negative(conn.query_value<std::int64_t>(sql, args...));
  } catch (...) {
    return 0;
  }
}

bool is_no_such(const sqlite::SqliteError& e) { return std::string_view(e.what()).find("no such") != std::string_view::npos; }

constexpr std::array<std::string_view, 5> kSessionAttachmentScans{
    "SELECT metadata_json FROM messages\nWHERE metadata_json LIKE '%att\\_%' ESCAPE '\\'",
    "SELECT content FROM messages WHERE content LIKE '%att\\_%' ESCAPE '\\'",
    "SELECT payload_json FROM session_drafts\nWHERE payload_json LIKE '%att\\_%' ESCAPE '\\'",
    "SELECT attachment_ids_json FROM session_queue\nWHERE attachment_ids_json LIKE '%att\\_%' ESCAPE '\\'",
    "SELECT file_references_json FROM session_queue\nWHERE file_references_json LIKE '%att\\_%' ESCAPE '\\'",
};

void feed_column0(sqlite::Statement& stmt, const TextSink& sink) {
  while (stmt.step()) {
    if (auto text = stmt.get<std::optional<std::string_view>>(0)) sink(*text);
  }
}

}  // namespace

// ---- metadata slimming ----

std::string slim_retired_metadata(std::string_view metadata_json, std::int64_t now_unix_ms) {
  static constexpr std::array<const char*, 8> kKeptKeys{"kind",   "summary", "compactionId", "compaction_id",
                                                        "turnId", "turn_id", "toolName",     "tool_name"};
  const std::uint64_t original_bytes = metadata_json.size();
  json slim = json::object();
  const json value = vq::json::parse_value_or_discarded(metadata_json);
  try {
    if (value.is_object()) {
      for (const char* key : kKeptKeys) {
        const auto it = value.find(key);
        if (it != value.end()) slim[key] = cut_chars(value_text(*it), kSlimKeyChars);
      }
      if (const auto ids = value.find("attachmentIds"); ids != value.end() && ids->is_array()) {
        json kept = slim_attachment_ids(*ids);
        if (!kept.empty()) slim["attachmentIds"] = std::move(kept);
      }
      if (const auto entries = value.find("attachments"); entries != value.end() && entries->is_array()) {
        json kept = slim_attachment_entries(*entries);
        if (!kept.empty()) slim["attachments"] = std::move(kept);
      }
    }
    slim["pruned"] = true;
    slim["originalBytes"] = original_bytes;
    slim["prunedAtUnixMs"] = now_unix_ms;
    return slim.dump();
  } catch (const std::exception&) {
    return pruned_fallback(original_bytes, now_unix_ms);
  }
}

SlimmedMetadata slim_retired_messages(Connection& conn, const std::string& db_path, std::int64_t now_unix_ms,
                                      bool dry_run) {
  std::vector<std::pair<std::string, std::string>> updates;
  SlimmedMetadata slimmed;
  auto stmt = with_context(
      [&] {
        return conn.prepare(
            "SELECT id, metadata_json FROM messages\n"
            "WHERE is_active = 0\n"
            "AND metadata_json IS NOT NULL\n"
            "AND LENGTH(metadata_json) > ?1\n"
            "ORDER BY rowid ASC");
      },
      "failed to prepare metadata slimming for {}", db_path);
  with_context(
      [&] {
        stmt.bind(1, kSlimMetadataThreshold);
        while (stmt.step()) {
          auto old_text = stmt.get<std::string_view>(1);
          std::string new_text = slim_retired_metadata(old_text, now_unix_ms);
          if (new_text.size() >= old_text.size()) continue;
          ++slimmed.messages;
          slimmed.bytes += old_text.size() - new_text.size();
          updates.emplace_back(stmt.get<std::string>(0), std::move(new_text));
        }
      },
      "failed to scan metadata for {}", db_path);
  if (dry_run || updates.empty()) return slimmed;

  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(conn); }, "failed to start metadata slimming");
  for (const auto& [id, text] : updates) {
    with_context([&] { conn.execute("UPDATE messages SET metadata_json = ?2 WHERE id = ?1", id, text); },
                 "failed to slim metadata of message {}", id);
  }
  with_context([&] { tx->commit(); }, "failed to commit metadata slimming");
  return slimmed;
}

// ---- sessions ----

std::vector<GcSessionStats> read_gc_session_stats(Connection& conn, const std::string& db_path) {
  auto stmt = with_context(
      [&] {
        // The counts come from grouped subqueries rather than correlated ones: `turns` has no
        // index by session, and a correlated count would scan it once per session.
        return conn.prepare(
            "SELECT s.id, s.role, s.team_id, s.archived, s.created_at_unix_ms, s.updated_at_unix_ms,\n"
            "       s.reflection_date, s.reflection_completed_at_unix_ms, s.session_status,\n"
            "       COALESCE(t.turns, 0), COALESCE(m.messages, 0), COALESCE(q.queued, 0), COALESCE(t.running, 0)\n"
            "FROM sessions s\n"
            "LEFT JOIN (SELECT session_id, COUNT(*) AS turns,\n"
            "                  SUM(status IN ('running', 'starting', 'delivering')) AS running\n"
            "           FROM turns GROUP BY session_id) t ON t.session_id = s.id\n"
            "LEFT JOIN (SELECT session_id, COUNT(*) AS messages FROM messages GROUP BY session_id) m\n"
            "       ON m.session_id = s.id\n"
            "LEFT JOIN (SELECT session_id, COUNT(*) AS queued FROM session_queue\n"
            "           WHERE status IN ('pending', 'delivering') GROUP BY session_id) q ON q.session_id = s.id");
      },
      "failed to prepare gc session stats for {}", db_path);
  std::vector<GcSessionStats> rows;
  with_context(
      [&] {
        while (stmt.step()) {
          GcSessionStats s;
          s.id = stmt.get<std::string>(0);
          s.role = stmt.get<std::string>(1);
          s.team_id = stmt.get<std::optional<std::string>>(2);
          s.archived = stmt.get<std::int64_t>(3) != 0;
          s.created_at_unix_ms = stmt.get<std::int64_t>(4);
          s.updated_at_unix_ms = stmt.get<std::int64_t>(5);
          s.reflection_date = stmt.get<std::optional<std::string>>(6);
          s.reflection_completed_at_unix_ms = stmt.get<std::optional<std::int64_t>>(7);
          s.busy.session_status = stmt.get<std::optional<std::string>>(8);
          s.turns = non_negative(stmt.get<std::int64_t>(9));
          s.messages = non_negative(stmt.get<std::int64_t>(10));
          s.busy.queued_items = non_negative(stmt.get<std::int64_t>(11));
          s.busy.running_turns = non_negative(stmt.get<std::int64_t>(12));
          rows.push_back(std::move(s));
        }
      },
      "failed to read gc session stats for {}", db_path);
  return rows;
}

std::uint64_t archive_sessions(Connection& conn, const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return 0;
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(conn); }, "failed to start session archiving");
  std::uint64_t changed = 0;
  for (const auto& id : session_ids) {
    changed += non_negative(with_context(
        [&] { return conn.execute("UPDATE sessions SET archived = 1 WHERE id = ?1 AND archived = 0", id); },
        "failed to archive session {}", id));
  }
  with_context([&] { tx->commit(); }, "failed to commit session archiving");
  return changed;
}

std::uint64_t purge_idle_session(Connection& conn, const std::string& session_id,
                                 std::int64_t seen_updated_at_unix_ms) {
  static constexpr std::array<std::string_view, 6> kRowDeletes{
      "DELETE FROM messages WHERE session_id = ?1",      "DELETE FROM turns WHERE session_id = ?1",
      "DELETE FROM session_compactions WHERE session_id = ?1", "DELETE FROM session_drafts WHERE session_id = ?1",
      "DELETE FROM session_queue WHERE session_id = ?1", "DELETE FROM session_queue_meta WHERE session_id = ?1",
  };
  // The statistics were read without a lock: a chat may have started in the session since.
  // The write lock is taken first so the check and the deletes see the same state.
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(conn, Begin::Immediate); }, "failed to start session purge");
  const bool still_idle = with_context(
      [&] {
        auto stmt = conn.prepare(
            "SELECT s.updated_at_unix_ms, s.session_status,\n"
            "       (SELECT COUNT(*) FROM session_queue q WHERE q.session_id = s.id\n"
            "            AND q.status IN ('pending', 'delivering')),\n"
            "       (SELECT COUNT(*) FROM turns t WHERE t.session_id = s.id\n"
            "            AND t.status IN ('running', 'starting', 'delivering'))\n"
            "FROM sessions s WHERE s.id = ?1");
        stmt.bind(1, session_id);
        if (!stmt.step()) return true;  // gone already: only stray rows are left to delete
        SessionBusyStats busy{stmt.get<std::optional<std::string>>(1), non_negative(stmt.get<std::int64_t>(2)),
                              non_negative(stmt.get<std::int64_t>(3))};
        return stmt.get<std::int64_t>(0) == seen_updated_at_unix_ms && !session_stats_are_busy(busy);
      },
      "failed to purge session {}", session_id);
  if (!still_idle) return 0;
  for (std::string_view sql : kRowDeletes) {
    with_context([&] { conn.execute(sql, session_id); }, "failed to purge rows of {}", session_id);
  }
  const auto deleted = with_context([&] { return conn.execute("DELETE FROM sessions WHERE id = ?1", session_id); },
                                    "failed to purge session {}", session_id);
  with_context([&] { tx->commit(); }, "failed to commit session purge");
  return non_negative(deleted);
}

// ---- vacuum ----

std::uint64_t FreeSpace::free_bytes() const noexcept {
  if (page_size != 0 && free_pages > std::numeric_limits<std::uint64_t>::max() / page_size)
    return std::numeric_limits<std::uint64_t>::max();
  return free_pages * page_size;
}

bool FreeSpace::worth_vacuum() const noexcept {
  if (free_pages == 0) return false;
  return static_cast<double>(free_pages) > 0.2 * static_cast<double>(page_count) || free_bytes() > kVacuumFreeBytes;
}

FreeSpace read_free_space(Connection& conn) noexcept {
  FreeSpace space;
  space.free_pages = count_or_zero(conn, "PRAGMA freelist_count");
  space.page_count = count_or_zero(conn, "PRAGMA page_count");
  space.page_size = count_or_zero(conn, "PRAGMA page_size");
  return space;
}

bool vacuum_session_db(const std::string& db_path, const std::string& agent_id, const FreeSpace& space) {
  sqlite::invalidate_sqlite_path(db_path);
  const std::uint64_t bytes_before = db_file_bytes(db_path);
  Connection conn;
  try {
    conn = Connection::open(db_path, sqlite::OpenFlags{.read_only = false, .create = true, .uri = true});
    conn.set_busy_timeout(5000);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "session storage gc failed to reopen for vacuum", {{"path", db_path}, {"error", e.what()}});
    return false;
  }
  try {
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const std::exception&) {
  }
  try {
    conn.exec("VACUUM;");
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "session storage gc skipped vacuum", {{"path", db_path}, {"error", e.what()}});
    return false;
  }
  try {
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const std::exception&) {
  }
  conn.close();
  sqlite::invalidate_sqlite_path(db_path);
  const std::uint64_t bytes_after = db_file_bytes(db_path);
  log::info(kLogTarget, "session storage vacuumed",
            {{"agent_id", agent_id},
             {"freelist_pages", space.free_pages},
             {"page_count", space.page_count},
             {"bytes_before", bytes_before},
             {"bytes_after", bytes_after}});
  return true;
}

// ---- team databases ----

sqlite::PooledConnection open_team_db(const std::string& path, bool read_only) {
  try {
    return read_only ? sqlite::open_readonly_sqlite_pool_connection(path)
                     : sqlite::acquire_sqlite_pool_connection(path, /*create=*/false);
  } catch (const std::exception& e) {
    throw Error(fmt::format("failed to open team database {}: {}", path, e.what()));
  }
}

bool team_db_has_table(Connection& conn, std::string_view table) noexcept {
  try {
    return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)",
                                  table);
  } catch (...) {
    return false;
  }
}

std::vector<std::string> read_team_main_session_ids(Connection& conn) {
  return with_context(
      [&] {
        std::vector<std::string> ids;
        auto stmt = conn.prepare("SELECT session_id, role FROM team_sessions");
        while (stmt.step()) {
          if (stmt.get<std::optional<std::string_view>>(1) == std::optional<std::string_view>("main"))
            ids.push_back(stmt.get<std::string>(0));
        }
        return ids;
      },
      "failed to read team session index");
}

std::uint64_t prune_team_session_refs(Connection& conn, const std::vector<std::string>& session_ids, bool dry_run) {
  std::uint64_t count = 0;
  if (dry_run) {
    for (const auto& id : session_ids) {
      count += count_or_zero(conn, "SELECT COUNT(*) FROM team_sessions WHERE session_id = ?1", id);
    }
    return count;
  }
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(conn); }, "failed to start team session prune");
  for (const auto& id : session_ids) {
    count += non_negative(
        with_context([&] { return conn.execute("DELETE FROM team_sessions WHERE session_id = ?1", id); },
                     "failed to prune team session {}", id));
  }
  with_context([&] { tx->commit(); }, "failed to commit team session prune");
  return count;
}

TeamHistoryPruned prune_team_history(Connection& conn, std::int64_t cutoff_unix_ms, bool dry_run) {
  TeamHistoryPruned pruned;
  if (team_db_has_table(conn, "connector_events")) {
    pruned.connector_events =
        dry_run ? count_or_zero(conn, "SELECT COUNT(*) FROM connector_events WHERE created_at_ms < ?1", cutoff_unix_ms)
                : non_negative(with_context(
                      [&] { return conn.execute("DELETE FROM connector_events WHERE created_at_ms < ?1", cutoff_unix_ms); },
                      "failed to prune connector events"));
  }
  if (team_db_has_table(conn, "schedule_runs")) {
    pruned.schedule_runs =
        dry_run ? count_or_zero(conn,
                                "SELECT COUNT(*) FROM schedule_runs WHERE status != 'running' AND started_at_ms < ?1",
                                cutoff_unix_ms)
                : non_negative(with_context(
                      [&] {
                        return conn.execute(
                            "DELETE FROM schedule_runs WHERE status != 'running' AND started_at_ms < ?1",
                            cutoff_unix_ms);
                      },
                      "failed to prune schedule runs"));
  }
  return pruned;
}

// ---- attachment references ----

void scan_session_db_attachment_texts(const std::string& db_path, const TextSink& sink) {
  std::optional<sqlite::PooledConnection> conn;
  try {
    conn.emplace(sqlite::open_readonly_sqlite_pool_connection(db_path));
  } catch (const std::exception& e) {
    throw Error(fmt::format("failed to open {} for attachment scan: {}", db_path, e.what()));
  }
  for (std::string_view sql : kSessionAttachmentScans) {
    sqlite::Statement stmt;
    try {
      stmt = (*conn)->prepare(sql);
    } catch (const sqlite::SqliteError& e) {
      if (is_no_such(e)) continue;
      throw Error(fmt::format("failed to scan attachment refs in {}: {}", db_path, e.what()));
    }
    with_context([&] { feed_column0(stmt, sink); }, "failed to scan attachment refs in {}", db_path);
  }
}

bool scan_team_db_attachment_texts(const std::string& team_db_path, const TextSink& sink) noexcept {
  try {
    auto conn = open_team_db(team_db_path, /*read_only=*/true);
    if (!team_db_has_table(*conn, "connector_events")) return true;
    bool complete = true;
    for (std::string_view column : {"payload_json", "external_meta_json", "summary"}) {
      try {
        auto stmt = conn->prepare(
            fmt::format("SELECT {} FROM {} WHERE {} LIKE '%att\\_%' ESCAPE '\\'", column, "connector_events", column));
        feed_column0(stmt, sink);
      } catch (const sqlite::SqliteError& e) {
        if (!is_no_such(e)) complete = false;
      } catch (const std::exception&) {
        complete = false;
      }
    }
    return complete;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vq::session
