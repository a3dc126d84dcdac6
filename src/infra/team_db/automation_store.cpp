#include "infra/team_db/automation_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/error.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/team_db/row_decode.hpp"
#include "infra/team_db/team_db.hpp"

namespace vq::team_db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kScheduleSelect =
    "SELECT s.id, s.team_id, s.name, s.schedule_expr, s.timezone, s.prompt_template, s.enabled, s.next_run_at_ms, "
    "r.status, r.started_at_ms, s.created_at_ms, s.updated_at_ms FROM team_schedules s LEFT JOIN schedule_runs r "
    "ON r.team_id = s.team_id AND r.id = (SELECT id FROM schedule_runs WHERE team_id = s.team_id AND "
    "schedule_id = s.id ORDER BY started_at_ms DESC, id LIMIT 1) WHERE s.team_id = ?1";
constexpr std::string_view kRunColumns =
    "id, schedule_id, team_id, dedupe_key, trigger_source, status, started_at_ms, finished_at_ms, duration_ms, "
    "summary, error_message, trace_session_id, trace_turn_id, trace_agent_id";
constexpr std::string_view kConnectorColumns =
    "id, team_id, plugin_id, identity_id, name, capabilities_json, scope_config_json, ingress_enabled, enabled, "
    "created_at_ms, updated_at_ms";
constexpr std::string_view kEventColumns =
    "id, connector_id, team_id, direction, event_type, actor_kind, actor_name, actor_id, summary, payload_json, "
    "external_meta_json, dedupe_key, trace_session_id, trace_turn_id, trace_agent_id, created_at_ms";
constexpr std::string_view kSessionColumns =
    "session_id, team_id, agent_id, member_id, role, file_scope_json, created_at_ms";

std::string str(std::string_view v) { return std::string(v); }

// The team's database path: the id must be its own trimmed form and name an existing folder.
fs::path team_db_file(const fs::path& data_dir, const std::string& team_id) {
  if (trim(team_id) != team_id || !layout::team_dir_if_exists(data_dir, team_id)) {
    throw Error("[NOT_FOUND] project group '" + team_id + "' not found");
  }
  return layout::team_db_path(data_dir, team_id);
}

sqlite::PooledConnection open_for_write(const fs::path& data_dir, const std::string& team_id) {
  if (is_team_deleted(data_dir, team_id)) {
    throw Error("[NOT_FOUND] project group '" + team_id + "' has been deleted");
  }
  return open_team_automation_db(team_db_file(data_dir, team_id).string());
}

// A read-only connection when the database and the table exist; none otherwise (a read never
// creates either).
std::optional<sqlite::PooledConnection> open_for_read(const fs::path& data_dir, const std::string& team_id,
                                                      std::string_view table) {
  const fs::path path = team_db_file(data_dir, team_id);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw Error("failed to inspect " + path.string() + ": " + os_error_text(ec));
  if (!exists) return std::nullopt;
  auto conn = sqlite::open_readonly_sqlite_pool_connection(path.string());
  const std::string fact = "table:" + str(table);
  if (sqlite::lookup_sqlite_fact(conn.path(), fact).value_or(false)) return conn;
  const bool present = sqlite::with_context(
      [&] {
        return conn->query_value<std::int64_t>(
                   "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)", str(table)) != 0;
      },
      "failed to inspect SQLite table {}", table);
  if (!present) return std::nullopt;
  sqlite::record_sqlite_fact(conn.path(), fact);
  return conn;
}

// Runs a query of `table` and decodes every row; no database or no table gives no rows.
template <class T, class Bind, class Decode>
std::vector<T> read_rows(const fs::path& data_dir, const std::string& team_id, std::string_view table,
                         std::string_view sql, Bind bind, Decode decode) {
  auto conn = open_for_read(data_dir, team_id, table);
  if (!conn) return {};
  return sqlite::with_context(
      [&] {
        auto stmt = (*conn)->prepare_cached(sql);
        bind(stmt);
        std::vector<T> rows;
        while (stmt.step()) rows.push_back(decode(stmt));
        return rows;
      },
      "failed to query {} for team '{}'", table, team_id);
}

template <class T, class Bind, class Decode>
std::optional<T> read_row(const fs::path& data_dir, const std::string& team_id, std::string_view table,
                          std::string_view sql, Bind bind, Decode decode) {
  auto rows = read_rows<T>(data_dir, team_id, table, sql, bind, decode);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// One statement of a write; whether a row changed.
template <class... Args>
bool write(const fs::path& data_dir, const std::string& team_id, std::string_view sql, const Args&... args) {
  auto conn = open_for_write(data_dir, team_id);
  return sqlite::with_context([&] { return conn->execute(sql, args...) > 0; },
                              "failed to write team automation for '{}'", team_id);
}

std::int64_t clamp_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::string encode(const json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to encode automation JSON: ") + e.what());
  }
}
std::optional<std::string> encode_opt(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  return encode(*value);
}

// The team ids under the teams folder in byte order.
std::vector<std::string> sorted_team_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const auto& dir : layout::list_team_ids(data_dir)) ids.push_back(dir.filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}


// What a team database looked like when it was read: its file and write-ahead log as the
// file system shows them, and the writes this process committed to it. Any change of the
// rows through this process moves the write count; a replaced or otherwise rewritten file
// changes the file facts.
struct DbSignature {
  std::uint64_t writes = 0;
  std::array<std::int64_t, 8> files{};
  bool operator==(const DbSignature&) const = default;
};

void stat_into(const std::string& path, std::int64_t* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  out[0] = static_cast<std::int64_t>(st.st_ino);
  out[1] = static_cast<std::int64_t>(st.st_size);
  out[2] = st.st_mtim.tv_sec;
  out[3] = st.st_mtim.tv_nsec;
}

DbSignature db_signature(const std::string& path, const std::string& normalized) {
  DbSignature sig;
  // The count first: a write committed while the files are looked at shows on the next look.
  sig.writes = sqlite::SqlitePoolRegistry::global().write_generation(normalized);
  stat_into(path, sig.files.data());
  stat_into(path + "-wal", sig.files.data() + 4);
  return sig;
}

// Walks the teams in folder order with a copy of what `index` keeps for each one's database and
// that database's signature now (taken before `visit` reads rows, so a write committed meanwhile
// shows on the next walk); `visit` brings the copy up to date, and it is kept. Teams gone since
// the last walk are forgotten.
template <class Index, class Visit>
void walk_kept_teams(const fs::path& data_dir, Index& index, Visit visit) {
  std::map<std::string, typename Index::Entry> seen;
  for (const auto& team_id : sorted_team_ids(data_dir)) {
    const std::string path = team_db_file(data_dir, team_id).string();
    typename Index::Entry entry;
    {
      std::lock_guard lock(index.mutex);
      if (auto it = index.teams.find(path); it != index.teams.end()) entry = it->second;
    }
    if (entry.normalized.empty()) entry.normalized = sqlite::normalize_db_path(path);
    visit(team_id, entry, db_signature(path, entry.normalized));
    seen.emplace(path, std::move(entry));
  }
  std::lock_guard lock(index.mutex);
  index.teams.swap(seen);
}

}  // namespace

// Per team database: its signature at the last due read and the earliest time one of its
// enabled schedules can be due (INT64_MIN when one has no next run, INT64_MAX when none is
// enabled).
struct TeamAutomationStore::DueIndex {
  struct Entry {
    std::string normalized;
    DbSignature signature;
    std::int64_t earliest_due = std::numeric_limits<std::int64_t>::min();
  };
  std::mutex mutex;
  std::map<std::string, Entry> teams;
};

// Per team database: its signature when its connectors were last read, and those rows.
struct TeamAutomationStore::ConnectorIndex {
  struct Entry {
    std::string normalized;
    DbSignature signature;
    bool read = false;
    std::vector<team::TeamConnector> connectors;
  };
  std::mutex mutex;
  std::map<std::string, Entry> teams;
};

TeamAutomationStore::TeamAutomationStore(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)),
      due_index_(std::make_shared<DueIndex>()),
      connector_index_(std::make_shared<ConnectorIndex>()) {}

std::vector<team::TeamSchedule> TeamAutomationRepository::list_due_schedules(std::int64_t now_ms) {
  auto all = list_all_schedules();
  std::erase_if(all, [&](const team::TeamSchedule& s) {
    return !s.enabled || (s.next_run_at_ms && *s.next_run_at_ms > now_ms);
  });
  return all;
}

std::vector<team::TeamSchedule> TeamAutomationStore::list_due_schedules(std::int64_t now_ms) {
  static const std::string due_sql = str(kScheduleSelect) +
                                     " AND s.enabled = 1 AND (s.next_run_at_ms IS NULL OR s.next_run_at_ms <= ?2) "
                                     "ORDER BY s.created_at_ms, s.id";
  constexpr std::string_view earliest_sql =
      "SELECT min(coalesce(next_run_at_ms, -9223372036854775807 - 1)) FROM team_schedules "
      "WHERE team_id = ?1 AND enabled = 1";
  std::vector<team::TeamSchedule> due;
  walk_kept_teams(data_dir_, *due_index_, [&](const std::string& team_id, DueIndex::Entry& entry,
                                               const DbSignature& signature) {
    if (!(signature == entry.signature && entry.earliest_due > now_ms)) {
      auto conn = open_for_read(data_dir_, team_id, "team_schedules");
      entry.signature = signature;
      entry.earliest_due = std::numeric_limits<std::int64_t>::max();
      if (conn) {
        sqlite::with_context(
            [&] {
              auto rows = (*conn)->prepare_cached(due_sql);
              rows.bind_all(team_id, now_ms);
              while (rows.step()) due.push_back(decode_schedule_row(rows));
              auto earliest = (*conn)->prepare_cached(earliest_sql);
              earliest.bind_all(team_id);
              if (earliest.step() && !earliest.is_null(0)) entry.earliest_due = earliest.get<std::int64_t>(0);
            },
            "failed to query {} for team '{}'", "team_schedules", team_id);
      }
    }
  });
  return due;
}

// ---- schedules ----

std::vector<team::TeamSchedule> TeamAutomationStore::list_schedules(const std::string& team_id) {
  static const std::string sql = str(kScheduleSelect) + " ORDER BY s.created_at_ms, s.id";
  return read_rows<team::TeamSchedule>(
      data_dir_, team_id, "team_schedules", sql, [&](sqlite::Statement& s) { s.bind(1, team_id); },
      decode_schedule_row);
}

std::vector<team::TeamSchedule> TeamAutomationStore::list_all_schedules() {
  std::vector<team::TeamSchedule> all;
  for (const auto& team_id : sorted_team_ids(data_dir_)) {
    auto list = list_schedules(team_id);
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

std::optional<team::TeamSchedule> TeamAutomationStore::get_schedule(const std::string& team_id,
                                                                   const std::string& schedule_id) {
  static const std::string sql = str(kScheduleSelect) + " AND s.id = ?2";
  return read_row<team::TeamSchedule>(
      data_dir_, team_id, "team_schedules", sql,
      [&](sqlite::Statement& s) { s.bind_all(team_id, schedule_id); }, decode_schedule_row);
}

team::TeamSchedule TeamAutomationStore::upsert_schedule(const team::TeamSchedule& schedule) {
  auto conn = open_for_write(data_dir_, schedule.team_id);
  constexpr std::string_view sql =
      "INSERT INTO team_schedules (id, team_id, name, schedule_expr, timezone, prompt_template, enabled, "
      "next_run_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, schedule_expr = excluded.schedule_expr, "
      "timezone = excluded.timezone, prompt_template = excluded.prompt_template, enabled = excluded.enabled, "
      "next_run_at_ms = excluded.next_run_at_ms, created_at_ms = excluded.created_at_ms, "
      "updated_at_ms = excluded.updated_at_ms WHERE team_schedules.team_id = excluded.team_id "
      "RETURNING id, team_id, name, schedule_expr, timezone, prompt_template, enabled, next_run_at_ms, "
      "(SELECT status FROM schedule_runs WHERE team_id = ?2 AND schedule_id = ?1 ORDER BY started_at_ms DESC, id "
      "LIMIT 1), (SELECT started_at_ms FROM schedule_runs WHERE team_id = ?2 AND schedule_id = ?1 ORDER BY "
      "started_at_ms DESC, id LIMIT 1), created_at_ms, updated_at_ms";
  return sqlite::with_context(
      [&] {
        auto stmt = conn->prepare(sql);
        stmt.bind_all(schedule.id, schedule.team_id, schedule.name, schedule.schedule_expr, schedule.timezone,
                      schedule.prompt_template, schedule.enabled, schedule.next_run_at_ms, schedule.created_at_ms,
                      schedule.updated_at_ms);
        if (!stmt.step()) throw Error("failed to upsert team schedule: Query returned no rows");
        auto stored = decode_schedule_row(stmt);
        while (stmt.step()) {
        }
        return stored;
      },
      "failed to upsert team schedule");
}

bool TeamAutomationStore::delete_schedule(const std::string& team_id, const std::string& schedule_id) {
  return write(data_dir_, team_id, "DELETE FROM team_schedules WHERE team_id = ?1 AND id = ?2", team_id,
               schedule_id);
}

std::vector<team::ScheduleRun> TeamAutomationStore::list_schedule_runs(const std::string& team_id,
                                                                      const std::string& schedule_id,
                                                                      std::uint64_t limit) {
  static const std::string sql = "SELECT " + str(kRunColumns) +
                                 " FROM schedule_runs WHERE team_id = ?1 AND schedule_id = ?2 ORDER BY "
                                 "started_at_ms DESC, id LIMIT ?3";
  return read_rows<team::ScheduleRun>(
      data_dir_, team_id, "schedule_runs", sql,
      [&](sqlite::Statement& s) { s.bind_all(team_id, schedule_id, clamp_limit(limit)); },
      decode_schedule_run_row);
}

std::vector<team::ScheduleRun> TeamAutomationStore::list_running_schedule_runs(const std::string& team_id) {
  static const std::string sql = "SELECT " + str(kRunColumns) +
                                 " FROM schedule_runs WHERE team_id = ?1 AND status = 'running' ORDER BY "
                                 "started_at_ms, id";
  return read_rows<team::ScheduleRun>(
      data_dir_, team_id, "schedule_runs", sql, [&](sqlite::Statement& s) { s.bind(1, team_id); },
      decode_schedule_run_row);
}

bool TeamAutomationStore::insert_schedule_run(const team::ScheduleRun& r) {
  static const std::string sql = "INSERT INTO schedule_runs (" + str(kRunColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                                 "ON CONFLICT DO NOTHING";
  return write(data_dir_, r.team_id, sql, r.id, r.schedule_id, r.team_id, r.dedupe_key,
               str(team::to_string(r.trigger_source)), str(team::to_string(r.status)), r.started_at_ms,
               r.finished_at_ms, r.duration_ms, r.summary, r.error_message, r.trace_session_id, r.trace_turn_id,
               r.trace_agent_id);
}

void TeamAutomationStore::update_schedule_run(const team::ScheduleRun& r) {
  const bool changed = write(data_dir_, r.team_id,
                             "UPDATE schedule_runs SET status = ?1, finished_at_ms = ?2, duration_ms = ?3, "
                             "summary = ?4, error_message = ?5, trace_session_id = ?6, trace_turn_id = ?7, "
                             "trace_agent_id = ?8 WHERE team_id = ?9 AND id = ?10 AND schedule_id = ?11",
                             str(team::to_string(r.status)), r.finished_at_ms, r.duration_ms, r.summary,
                             r.error_message, r.trace_session_id, r.trace_turn_id, r.trace_agent_id, r.team_id, r.id,
                             r.schedule_id);
  if (!changed) throw Error("[NOT_FOUND] schedule run '" + r.id + "' not found");
}

bool TeamAutomationStore::advance_next_run(const team::TeamSchedule& s, std::optional<std::int64_t> next_run_at_ms) {
  return write(data_dir_, s.team_id,
               "UPDATE team_schedules SET next_run_at_ms = ?1 WHERE team_id = ?2 AND id = ?3 AND enabled = 1 AND "
               "updated_at_ms = ?4 AND next_run_at_ms IS ?5 AND created_at_ms = ?6",
               next_run_at_ms, s.team_id, s.id, s.updated_at_ms, s.next_run_at_ms, s.created_at_ms);
}

// ---- connectors ----

std::vector<team::TeamConnector> TeamAutomationStore::list_connectors(const std::string& team_id) {
  static const std::string sql =
      "SELECT " + str(kConnectorColumns) + " FROM team_connectors WHERE team_id = ?1 ORDER BY created_at_ms, id";
  return read_rows<team::TeamConnector>(
      data_dir_, team_id, "team_connectors", sql, [&](sqlite::Statement& s) { s.bind(1, team_id); },
      decode_connector_row);
}

std::vector<team::TeamConnector> TeamAutomationStore::list_all_connectors() {
  std::vector<team::TeamConnector> all;
  for (const auto& team_id : sorted_team_ids(data_dir_)) {
    auto list = list_connectors(team_id);
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

std::vector<team::TeamConnector> TeamAutomationStore::list_all_connectors_kept() {
  std::vector<team::TeamConnector> all;
  walk_kept_teams(data_dir_, *connector_index_, [&](const std::string& team_id, ConnectorIndex::Entry& entry,
                                                    const DbSignature& signature) {
    if (!entry.read || !(signature == entry.signature)) {
      entry.connectors = list_connectors(team_id);
      entry.signature = signature;
      entry.read = true;
    }
    all.insert(all.end(), entry.connectors.begin(), entry.connectors.end());
  });
  return all;
}

std::optional<team::TeamConnector> TeamAutomationStore::get_connector(const std::string& team_id,
                                                                     const std::string& connector_id) {
  static const std::string sql =
      "SELECT " + str(kConnectorColumns) + " FROM team_connectors WHERE team_id = ?1 AND id = ?2";
  return read_row<team::TeamConnector>(
      data_dir_, team_id, "team_connectors", sql,
      [&](sqlite::Statement& s) { s.bind_all(team_id, connector_id); }, decode_connector_row);
}

team::TeamConnector TeamAutomationStore::upsert_connector(const team::TeamConnector& c) {
  json caps = json::array();
  for (auto cap : c.capabilities) caps.push_back(str(team::to_string(cap)));
  const std::string caps_text = encode(caps);
  const std::string scope_text = encode(c.scope_config);
  static const std::string sql =
      "INSERT INTO team_connectors (" + str(kConnectorColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET plugin_id = "
      "excluded.plugin_id, identity_id = excluded.identity_id, name = excluded.name, capabilities_json = "
      "excluded.capabilities_json, scope_config_json = excluded.scope_config_json, ingress_enabled = "
      "excluded.ingress_enabled, enabled = excluded.enabled, created_at_ms = excluded.created_at_ms, "
      "updated_at_ms = excluded.updated_at_ms WHERE team_connectors.team_id = excluded.team_id";
  const bool changed = write(data_dir_, c.team_id, sql, c.id, c.team_id, c.plugin_id, c.identity_id, c.name,
                             caps_text, scope_text, c.ingress_enabled, c.enabled, c.created_at_ms, c.updated_at_ms);
  if (!changed) throw Error("[CONFLICT] connector '" + c.id + "' already exists");
  return c;
}

bool TeamAutomationStore::delete_connector(const std::string& team_id, const std::string& connector_id) {
  return write(data_dir_, team_id, "DELETE FROM team_connectors WHERE team_id = ?1 AND id = ?2", team_id,
               connector_id);
}

std::vector<team::ConnectorEvent> TeamAutomationStore::list_connector_events(const std::string& team_id,
                                                                            const std::string& connector_id,
                                                                            std::uint64_t limit) {
  static const std::string sql = "SELECT " + str(kEventColumns) +
                                 " FROM connector_events WHERE team_id = ?1 AND connector_id = ?2 ORDER BY "
                                 "created_at_ms DESC, id LIMIT ?3";
  return read_rows<team::ConnectorEvent>(
      data_dir_, team_id, "connector_events", sql,
      [&](sqlite::Statement& s) { s.bind_all(team_id, connector_id, clamp_limit(limit)); },
      decode_connector_event_row);
}

bool TeamAutomationStore::insert_connector_event(const team::ConnectorEvent& e) {
  const auto payload = encode_opt(e.payload);
  const auto meta = encode_opt(e.external_meta);
  static const std::string sql = "INSERT INTO connector_events (" + str(kEventColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                                 "ON CONFLICT DO NOTHING";
  return write(data_dir_, e.team_id, sql, e.id, e.connector_id, e.team_id, str(team::to_string(e.direction)),
               e.event_type, e.actor_kind, e.actor_name, e.actor_id, e.summary, payload, meta, e.dedupe_key,
               e.trace_session_id, e.trace_turn_id, e.trace_agent_id, e.created_at_ms);
}

void TeamAutomationStore::update_connector_event(const team::ConnectorEvent& e) {
  const auto payload = encode_opt(e.payload);
  const auto meta = encode_opt(e.external_meta);
  const bool changed = write(
      data_dir_, e.team_id,
      "UPDATE connector_events SET direction = ?1, event_type = ?2, actor_kind = ?3, actor_name = ?4, actor_id = ?5, "
      "summary = ?6, payload_json = ?7, external_meta_json = ?8, trace_session_id = ?9, trace_turn_id = ?10, "
      "trace_agent_id = ?11 WHERE team_id = ?12 AND id = ?13 AND connector_id = ?14",
      str(team::to_string(e.direction)), e.event_type, e.actor_kind, e.actor_name, e.actor_id, e.summary, payload,
      meta, e.trace_session_id, e.trace_turn_id, e.trace_agent_id, e.team_id, e.id, e.connector_id);
  if (!changed) throw Error("[NOT_FOUND] connector event '" + e.id + "' not found");
}

std::optional<team::ConnectorEvent> TeamAutomationStore::find_connector_event(const std::string& team_id,
                                                                             const std::string& connector_id,
                                                                             const std::string& dedupe_key) {
  static const std::string sql = "SELECT " + str(kEventColumns) +
                                 " FROM connector_events WHERE team_id = ?1 AND connector_id = ?2 AND dedupe_key = ?3";
  return read_row<team::ConnectorEvent>(
      data_dir_, team_id, "connector_events", sql,
      [&](sqlite::Statement& s) { s.bind_all(team_id, connector_id, dedupe_key); }, decode_connector_event_row);
}

// ---- team sessions ----

std::vector<TeamSessionRecord> TeamAutomationStore::list_team_sessions(const std::string& team_id,
                                                                      const std::optional<std::string>& agent_id) {
  static const std::string sql = "SELECT " + str(kSessionColumns) +
                                 " FROM team_sessions WHERE team_id = ?1 AND (?2 IS NULL OR agent_id = ?2) ORDER BY "
                                 "CASE role WHEN 'main' THEN 0 WHEN 'topic' THEN 1 ELSE 2 END, created_at_ms DESC, "
                                 "session_id";
  return read_rows<TeamSessionRecord>(
      data_dir_, team_id, "team_sessions", sql, [&](sqlite::Statement& s) { s.bind_all(team_id, agent_id); },
      decode_team_session_row);
}

bool TeamAutomationStore::upsert_team_session(const TeamSessionRecord& r) {
  static const std::string sql =
      "INSERT INTO team_sessions (" + str(kSessionColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(team_id, session_id) DO UPDATE SET agent_id = "
      "excluded.agent_id, member_id = excluded.member_id, role = excluded.role, file_scope_json = "
      "excluded.file_scope_json, created_at_ms = excluded.created_at_ms";
  return write(data_dir_, r.team_id, sql, r.session_id, r.team_id, r.agent_id, r.member_id.value_or(std::string()),
               r.role, r.file_scope_json, r.created_at_ms);
}

// ---- outside the repository ----

namespace {

// A read-only connection to the team's database; none when the team has none (reading never
// creates one).
std::optional<sqlite::PooledConnection> open_team_db_for_read(const fs::path& data_dir, const std::string& team_id) {
  if (trim(team_id) != team_id || !layout::is_team_scope_id(team_id)) {
    throw Error("[INVALID_ARGUMENT] invalid teamId '" + team_id + "'");
  }
  const fs::path path = layout::team_db_path(data_dir, team_id);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw Error("failed to inspect " + path.string() + ": " + os_error_text(ec));
  if (!exists) return std::nullopt;
  return sqlite::open_readonly_sqlite_pool_connection(path.string());
}

bool table_exists(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)");
  stmt.bind(1, table);
  return stmt.step() && stmt.get<std::int64_t>(0) != 0;
}

}  // namespace

TeamAutomationCounts count_team_automation(const fs::path& data_dir, const std::string& team_id) {
  auto conn = open_team_db_for_read(data_dir, team_id);
  if (!conn) return {};
  std::optional<sqlite::Transaction> tx;
  sqlite::with_context([&] { tx.emplace(**conn); }, "failed to read team automation for '{}'", team_id);
  TeamAutomationCounts counts;
  struct Count {
    std::string_view table, sql;
    std::uint64_t TeamAutomationCounts::*field;
  };
  static constexpr std::array<Count, 4> kCounts = {{
      {"team_connectors", "SELECT COUNT(*) FROM team_connectors WHERE team_id = ?1", &TeamAutomationCounts::connectors},
      {"team_schedules", "SELECT COUNT(*) FROM team_schedules WHERE team_id = ?1", &TeamAutomationCounts::schedules},
      {"connector_events",
       "SELECT COUNT(*) FROM connector_events WHERE team_id = ?1\n      AND direction IN ('inbound', 'outbound')",
       &TeamAutomationCounts::events},
      {"schedule_runs", "SELECT COUNT(*) FROM schedule_runs WHERE team_id = ?1", &TeamAutomationCounts::runs},
  }};
  for (const Count& c : kCounts) {
    sqlite::with_context(
        [&] {
          if (!table_exists(**conn, c.table)) return;
          counts.*(c.field) = static_cast<std::uint64_t>(std::max<std::int64_t>((*conn)->query_value<std::int64_t>(c.sql, team_id), 0));
        },
        "failed to count {} for '{}'", c.table, team_id);
  }
  sqlite::with_context([&] { tx->commit(); }, "failed to read team automation for '{}'", team_id);
  return counts;
}

std::vector<TeamSessionActivity> list_team_session_activity(const fs::path& data_dir, const std::string& team_id,
                                                            bool with_activity) {
  std::error_code ec;
  std::vector<TeamSessionActivity> rows;
  {
    auto conn = open_team_db_for_read(data_dir, team_id);
    if (!conn) return {};
    const bool has_table =
        sqlite::with_context([&] { return table_exists(**conn, "team_sessions"); }, "failed to query team sessions for '{}'", team_id);
    if (!has_table) return {};
    sqlite::with_context(
        [&] {
          auto stmt = (*conn)->prepare(
              "SELECT session_id, agent_id, role FROM team_sessions WHERE team_id = ?1 ORDER BY agent_id, session_id");
          stmt.bind(1, team_id);
          while (stmt.step()) {
            TeamSessionActivity row;
            for (int col = 0; col < 3; ++col) {
              std::string value;
              try {
                value = stmt.get<std::string>(col);
              } catch (const sqlite::SqliteError& e) {
                throw Error("invalid team session column " + std::to_string(col) + " for '" + team_id +
                            "': " + e.what());
              }
              (col == 0 ? row.session_id : col == 1 ? row.agent_id : row.role) = std::move(value);
            }
            if (row.role != "main" && row.role != "topic" && row.role != "reflection") {
              throw Error("invalid role '" + row.role + "' for team session '" + row.session_id + "'");
            }
            rows.push_back(std::move(row));
          }
        },
        "failed to query team sessions for '{}'", team_id);
  }
  if (!with_activity) return rows;

  std::vector<TeamSessionActivity> out;
  std::optional<std::string> open_agent;
  std::optional<sqlite::PooledConnection> agent_db;
  for (auto& row : rows) {
    if (open_agent != row.agent_id) {
      open_agent = row.agent_id;
      agent_db.reset();
      const fs::path db = layout::agent_dir(data_dir, row.agent_id) / "session.db";
      if (fs::is_regular_file(db, ec)) agent_db = sqlite::open_readonly_sqlite_pool_connection(db.string());
    }
    if (agent_db) {
      const auto state = sqlite::with_context(
          [&] {
            auto stmt = (*agent_db)->prepare_cached(
                "SELECT archived, CASE WHEN archived = 0 THEN EXISTS (SELECT 1 FROM turns WHERE session_id = "
                "sessions.id AND status = 'in_progress' AND completed_at_unix_ms IS NULL) ELSE 0 END FROM sessions "
                "WHERE id = ?1");
            stmt.bind(1, row.session_id);
            std::optional<std::pair<bool, bool>> found;
            if (stmt.step()) found = std::pair{stmt.get<std::int64_t>(0) != 0, stmt.get<std::int64_t>(1) != 0};
            return found;
          },
          "failed to query activity for session '{}' of agent '{}'", row.session_id, row.agent_id);
      if (state && state->first) continue;  // archived
      if (state) row.active = state->second;
    }
    out.push_back(std::move(row));
  }
  return out;
}

sqlite::PooledConnection open_team_db_for_session_gc(const std::string& path, bool read_only) {
  try {
    auto stat = sqlite::stat_existing_file(path);
    if (!stat) throw Error("sqlite database does not exist: " + path);
    if (stat->size > 0 && stat->size < 512) {
      throw Error("sqlite database is corrupted or truncated (" + std::to_string(stat->size) + " bytes): " + path);
    }
    return read_only ? sqlite::open_readonly_sqlite_pool_connection(path)
                     : sqlite::acquire_sqlite_pool_connection(path, false);
  } catch (const std::exception& e) {
    throw Error("failed to open team database " + path + ": " + e.what());
  }
}

}  // namespace vq::team_db
