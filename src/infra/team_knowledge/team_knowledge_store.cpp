#include "infra/team_knowledge/team_knowledge_store.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "domain/team/knowledge_rules.hpp"
#include "infra/sqlite/pool.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/team_db/row_decode.hpp"

namespace vq::team_knowledge {
namespace {

using sqlite::with_context;
using team::KnowledgeLoadMode;
using team::KnowledgeStatus;
using team::TeamKnowledgeDoc;

constexpr std::string_view kSchemaKey = "team_knowledge_schema";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS team_knowledge_docs (
  doc_id TEXT PRIMARY KEY NOT NULL,
  team_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('sop', 'charter', 'reference')),
  load_mode TEXT NOT NULL CHECK(load_mode IN ('always', 'on_demand')),
  status TEXT NOT NULL CHECK(status IN ('active', 'archived')),
  title TEXT NOT NULL,
  trigger_summary TEXT NOT NULL DEFAULT '',
  role_scope TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  current_version INTEGER NOT NULL CHECK(current_version >= 1),
  content_md TEXT NOT NULL,
  latest_change_summary TEXT NOT NULL DEFAULT '',
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit_at_ms INTEGER,
  last_origin TEXT NOT NULL CHECK(last_origin IN ('manual', 'agent_authored', 'auto_distilled', 'rollback')),
  source_goal_ids_json TEXT NOT NULL DEFAULT '[]',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_knowledge_docs_team_status
  ON team_knowledge_docs(team_id, status, updated_at_ms DESC);
CREATE TABLE IF NOT EXISTS team_knowledge_versions (
  doc_id TEXT NOT NULL REFERENCES team_knowledge_docs(doc_id) ON DELETE CASCADE,
  version INTEGER NOT NULL CHECK(version >= 1),
  team_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('sop', 'charter', 'reference')),
  load_mode TEXT NOT NULL CHECK(load_mode IN ('always', 'on_demand')),
  title TEXT NOT NULL,
  trigger_summary TEXT NOT NULL DEFAULT '',
  role_scope TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  content_md TEXT NOT NULL,
  change_summary TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL CHECK(origin IN ('manual', 'agent_authored', 'auto_distilled', 'rollback')),
  actor_id TEXT,
  source_goal_id TEXT,
  rolled_back_from_version INTEGER,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (doc_id, version)
);
CREATE INDEX IF NOT EXISTS idx_team_knowledge_versions_team_doc
  ON team_knowledge_versions(team_id, doc_id, version DESC);
CREATE TABLE IF NOT EXISTS team_knowledge_distill_runs (
  run_id TEXT PRIMARY KEY NOT NULL,
  team_id TEXT NOT NULL,
  goal_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('created', 'updated', 'skipped', 'failed')),
  doc_id TEXT,
  version INTEGER,
  reason TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_knowledge_distill_goal
  ON team_knowledge_distill_runs(team_id, goal_id, created_at_ms DESC);
)sql";

constexpr std::string_view kDocColumns =
    "doc_id, team_id, kind, load_mode, status, title, trigger_summary, role_scope, tags_json, current_version, "
    "content_md, latest_change_summary, hit_count, last_hit_at_ms, last_origin, source_goal_ids_json, "
    "created_at_ms, updated_at_ms";
constexpr std::string_view kVersionColumns =
    "version, doc_id, team_id, kind, load_mode, title, trigger_summary, role_scope, tags_json, content_md, "
    "change_summary, origin, actor_id, source_goal_id, rolled_back_from_version, created_at_ms";

std::string doc_select(std::string_view where) {
  return "SELECT " + std::string(kDocColumns) + " FROM team_knowledge_docs " + std::string(where);
}

void setup_schema(sqlite::Connection& conn) {
  with_context([&] { conn.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); },
               "failed to configure team knowledge database");
  const auto tables = with_context(
      [&] {
        return conn.query_value<std::int64_t>(
            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('team_knowledge_docs', "
            "'team_knowledge_versions', 'team_knowledge_distill_runs')");
      },
      "failed to inspect team knowledge schema");
  if (tables >= 3) return;
  auto tx = with_context([&] { return std::make_unique<sqlite::Transaction>(conn, sqlite::Begin::Immediate); },
                         "failed to begin team knowledge schema initialization");
  with_context([&] { conn.exec(kSchema); }, "failed to initialize team knowledge schema");
  with_context([&] { tx->commit(); }, "failed to commit team knowledge schema");
}

std::string json_list(const std::vector<std::string>& items, std::string_view field) {
  try {
    return nlohmann::json(items).dump();
  } catch (const std::exception& e) {
    throw Error("failed to serialize " + std::string(field) + ": " + e.what());
  }
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

[[noreturn]] void doc_not_found(std::string_view doc_id, std::string_view team_id) {
  throw Error("[NOT_FOUND] knowledge doc '" + std::string(doc_id) + "' not found in team '" + std::string(team_id) +
              "'");
}

std::uint32_t next_version(std::uint32_t current) {
  if (current == std::numeric_limits<std::uint32_t>::max()) throw Error("[OVERFLOW] knowledge doc version overflow");
  return current + 1;
}

// The team's folder and database, as a writer or reader of one team sees them.
struct TeamDb {
  std::string team_id;
  std::filesystem::path db_path;
};

TeamDb locate_team(const std::filesystem::path& data_dir, std::string_view raw_team_id) {
  std::string team_id(trim(raw_team_id));
  if (!layout::team_dir_if_exists(data_dir, team_id)) {
    if (is_team_deleted(data_dir, team_id)) {
      throw Error("[NOT_FOUND] project group '" + team_id + "' has been deleted");
    }
    throw Error("[NOT_FOUND] project group '" + team_id + "' not found");
  }
  return {team_id, layout::team_db_path(data_dir, team_id)};
}

sqlite::PooledConnection open_writer(const TeamDb& db) {
  const std::string path = db.db_path.string();
  sqlite::ensure_sqlite_schema(path, kSchemaKey, setup_schema);
  return sqlite::acquire_sqlite_pool_connection(path, true);
}

// None when the database or the table is not there yet: readers then give their empty result.
std::optional<sqlite::PooledConnection> open_reader(const TeamDb& db, std::string_view table) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db.db_path, ec)) return std::nullopt;
  auto conn = sqlite::open_readonly_sqlite_pool_connection(db.db_path.string());
  const auto found = conn->query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", table);
  if (!found) return std::nullopt;
  return conn;
}

std::optional<TeamKnowledgeDoc> load_doc(sqlite::Connection& conn, const std::string& team_id,
                                         std::string_view doc_id) {
  return with_context(
      [&]() -> std::optional<TeamKnowledgeDoc> {
        auto stmt = conn.prepare_cached(doc_select("WHERE team_id = ?1 AND doc_id = ?2"));
        stmt.bind_all(team_id, doc_id);
        if (!stmt.step()) return std::nullopt;
        return team_db::decode_knowledge_doc_row(stmt);
      },
      "failed to load knowledge doc '{}'", doc_id);
}

std::optional<team::TeamKnowledgeVersion> load_version(sqlite::Connection& conn, const std::string& team_id,
                                                       std::string_view doc_id, std::uint32_t version) {
  return with_context(
      [&]() -> std::optional<team::TeamKnowledgeVersion> {
        auto stmt = conn.prepare_cached("SELECT " + std::string(kVersionColumns) +
                                        " FROM team_knowledge_versions WHERE team_id = ?1 AND doc_id = ?2 AND "
                                        "version = ?3");
        stmt.bind_all(team_id, doc_id, std::int64_t{version});
        if (!stmt.step()) return std::nullopt;
        return team_db::decode_knowledge_version_row(stmt);
      },
      "failed to load knowledge version v{} for '{}'", version, doc_id);
}

std::uint64_t other_always_bytes(sqlite::Connection& conn, const std::string& team_id,
                                 const std::optional<std::string>& leave_out) {
  return with_context(
      [&]() -> std::uint64_t {
        constexpr std::string_view base =
            "SELECT COALESCE(SUM(LENGTH(CAST(content_md AS BLOB))), 0) FROM team_knowledge_docs WHERE team_id = ?1 "
            "AND status = 'active' AND load_mode = 'always'";
        const auto n = leave_out ? conn.query_value<std::int64_t>(std::string(base) + " AND doc_id != ?2", team_id,
                                                                  *leave_out)
                                 : conn.query_value<std::int64_t>(base, team_id);
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
      },
      "failed to compute always-load knowledge size");
}

void check_budget(sqlite::Connection& conn, const std::string& team_id, const std::optional<std::string>& leave_out,
                  KnowledgeLoadMode mode, KnowledgeStatus status, const std::string& content) {
  if (mode != KnowledgeLoadMode::Always || status != KnowledgeStatus::Active) return;
  team::check_always_load_budget(other_always_bytes(conn, team_id, leave_out), mode, status, content.size());
}

void insert_version(sqlite::Connection& conn, const team::TeamKnowledgeVersion& v) {
  conn.execute("INSERT INTO team_knowledge_versions (" + std::string(kVersionColumns) +
                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
               std::int64_t{v.version}, v.doc_id, v.team_id, team::to_string(v.kind), team::to_string(v.load_mode),
               v.title, v.trigger_summary, v.role_scope, json_list(v.tags, "tags"), v.content_md, v.change_summary,
               team::to_string(v.origin), v.actor_id, v.source_goal_id,
               v.rolled_back_from_version ? std::optional<std::int64_t>(*v.rolled_back_from_version) : std::nullopt,
               v.created_at_ms);
}

team::TeamKnowledgeVersion version_of(const TeamKnowledgeDoc& doc, std::string change_summary,
                                      team::KnowledgeOrigin origin, std::optional<std::string> actor,
                                      std::optional<std::string> source_goal,
                                      std::optional<std::uint32_t> rolled_back_from, std::int64_t now) {
  team::TeamKnowledgeVersion v;
  v.version = doc.current_version;
  v.doc_id = doc.doc_id;
  v.team_id = doc.team_id;
  v.kind = doc.kind;
  v.load_mode = doc.load_mode;
  v.title = doc.title;
  v.trigger_summary = doc.trigger_summary;
  v.role_scope = doc.role_scope;
  v.tags = doc.tags;
  v.content_md = doc.content_md;
  v.change_summary = std::move(change_summary);
  v.origin = origin;
  v.actor_id = std::move(actor);
  v.source_goal_id = std::move(source_goal);
  v.rolled_back_from_version = rolled_back_from;
  v.created_at_ms = now;
  return v;
}

void apply_fields(TeamKnowledgeDoc& doc, team::KnowledgeDocFields&& f) {
  doc.kind = f.kind;
  doc.load_mode = f.load_mode;
  doc.title = std::move(f.title);
  doc.trigger_summary = std::move(f.trigger_summary);
  doc.role_scope = std::move(f.role_scope);
  doc.tags = std::move(f.tags);
  doc.content_md = std::move(f.content_md);
}

// The columns update_doc and rollback_doc change; rollback keeps the source goal ids.
void update_doc_row(sqlite::Connection& conn, const TeamKnowledgeDoc& d, bool with_goals) {
  const std::string tags = json_list(d.tags, "tags");
  if (with_goals) {
    conn.execute(
        "UPDATE team_knowledge_docs SET kind = ?1, load_mode = ?2, title = ?3, trigger_summary = ?4, role_scope = ?5, "
        "tags_json = ?6, current_version = ?7, content_md = ?8, latest_change_summary = ?9, last_origin = ?10, "
        "source_goal_ids_json = ?11, updated_at_ms = ?12 WHERE team_id = ?13 AND doc_id = ?14",
        team::to_string(d.kind), team::to_string(d.load_mode), d.title, d.trigger_summary, d.role_scope, tags,
        std::int64_t{d.current_version}, d.content_md, d.latest_change_summary, team::to_string(d.last_origin),
        json_list(d.source_goal_ids, "sourceGoalIds"), d.updated_at_ms, d.team_id, d.doc_id);
  } else {
    conn.execute(
        "UPDATE team_knowledge_docs SET kind = ?1, load_mode = ?2, title = ?3, trigger_summary = ?4, role_scope = ?5, "
        "tags_json = ?6, current_version = ?7, content_md = ?8, latest_change_summary = ?9, last_origin = ?10, "
        "updated_at_ms = ?11 WHERE team_id = ?12 AND doc_id = ?13",
        team::to_string(d.kind), team::to_string(d.load_mode), d.title, d.trigger_summary, d.role_scope, tags,
        std::int64_t{d.current_version}, d.content_md, d.latest_change_summary, team::to_string(d.last_origin),
        d.updated_at_ms, d.team_id, d.doc_id);
  }
}

std::unique_ptr<sqlite::Transaction> begin(sqlite::Connection& conn, std::string_view what) {
  return with_context([&] { return std::make_unique<sqlite::Transaction>(conn, sqlite::Begin::Immediate); }, "{}",
                      what);
}

// ---- mirror files ----

std::string yaml_quoted(std::string_view s) {
  try {
    return nlohmann::json(std::string(s)).dump();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to format YAML scalar string: ") + e.what());
  }
}

void remove_mirror(const std::filesystem::path& data_dir, const std::string& team_id, const std::string& doc_id) {
  const auto path = layout::team_knowledge_file_path(data_dir, team_id, doc_id);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error("failed to remove knowledge mirror " + path.string() + ": " + os_error_text(ec));
  }
}

void write_mirror(const std::filesystem::path& data_dir, const TeamKnowledgeDoc& doc) {
  const auto path = layout::team_knowledge_file_path(data_dir, doc.team_id, doc.doc_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    throw Error("failed to create knowledge mirror dir " + path.parent_path().string() + ": " + os_error_text(ec));
  // Readable like any document the user keeps; the rename makes it appear whole.
  atomic_write_file(path, knowledge_mirror_text(doc), AtomicWriteOptions::mirror());
}

void refresh_mirror(const std::filesystem::path& data_dir, const TeamKnowledgeDoc& doc) {
  if (doc.status == KnowledgeStatus::Active) {
    write_mirror(data_dir, doc);
  } else {
    remove_mirror(data_dir, doc.team_id, doc.doc_id);
  }
}

bool contains_lower(const std::string& haystack, const std::string& needle_lower) {
  return to_lower(haystack).find(needle_lower) != std::string::npos;
}

}  // namespace

std::string knowledge_mirror_text(const TeamKnowledgeDoc& doc) {
  std::string out;
  out.reserve(doc.content_md.size() + 512);
  out += "---\n";
  out += "docId: " + yaml_quoted(doc.doc_id) + "\n";
  out += "kind: " + std::string(team::to_string(doc.kind)) + "\n";
  out += "loadMode: " + std::string(team::to_string(doc.load_mode)) + "\n";
  out += "version: " + std::to_string(doc.current_version) + "\n";
  out += "title: " + yaml_quoted(doc.title) + "\n";
  out += "triggerSummary: " + yaml_quoted(doc.trigger_summary) + "\n";
  out += "roleScope: " + (doc.role_scope ? yaml_quoted(*doc.role_scope) : std::string("null")) + "\n";
  out += "tags: " + json_list(doc.tags, "tags") + "\n";
  out += "updatedAtMs: " + std::to_string(doc.updated_at_ms) + "\n";
  out += "---\n\n";
  out += doc.content_md;
  if (doc.content_md.empty() || doc.content_md.back() != '\n') out += '\n';
  return out;
}

std::vector<TeamKnowledgeDoc> TeamKnowledgeStore::list_docs(std::string_view team_id,
                                                            const team::KnowledgeDocFilter& filter) {
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_reader(db, "team_knowledge_docs");
  if (!conn) return {};
  std::vector<TeamKnowledgeDoc> all;
  {
    auto stmt = with_context(
        [&] { return (*conn)->prepare_cached(doc_select("WHERE team_id = ?1 ORDER BY updated_at_ms DESC, doc_id ASC")); },
        "failed to prepare knowledge docs query");
    stmt.bind_all(db.team_id);
    while (with_context([&] { return stmt.step(); }, "failed to query knowledge docs for '{}'", db.team_id)) {
      all.push_back(with_context([&] { return team_db::decode_knowledge_doc_row(stmt); },
                                 "failed to decode knowledge doc for '{}'", db.team_id));
    }
  }
  std::string query;
  if (filter.query) query = to_lower(trim(*filter.query));
  std::vector<TeamKnowledgeDoc> out;
  for (auto& d : all) {
    if (filter.status ? d.status != *filter.status
                      : (!filter.include_archived && d.status != KnowledgeStatus::Active)) {
      continue;
    }
    if (filter.load_mode && d.load_mode != *filter.load_mode) continue;
    if (filter.kind && d.kind != *filter.kind) continue;
    if (!query.empty() && !contains_lower(d.title, query) && !contains_lower(d.trigger_summary, query) &&
        std::none_of(d.tags.begin(), d.tags.end(), [&](const auto& t) { return contains_lower(t, query); }) &&
        !contains_lower(d.content_md, query)) {
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<TeamKnowledgeDoc> TeamKnowledgeStore::get_doc(std::string_view team_id, std::string_view raw_doc_id) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_reader(db, "team_knowledge_docs");
  if (!conn) return std::nullopt;
  return load_doc(**conn, db.team_id, doc_id);
}

std::vector<team::TeamKnowledgeVersion> TeamKnowledgeStore::list_versions(std::string_view team_id,
                                                                          std::string_view raw_doc_id) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_reader(db, "team_knowledge_versions");
  if (!conn) return {};
  auto stmt = with_context(
      [&] {
        return (*conn)->prepare_cached("SELECT " + std::string(kVersionColumns) +
                                       " FROM team_knowledge_versions WHERE team_id = ?1 AND doc_id = ?2 ORDER BY "
                                       "version DESC");
      },
      "failed to prepare knowledge versions query");
  stmt.bind_all(db.team_id, doc_id);
  std::vector<team::TeamKnowledgeVersion> out;
  while (with_context([&] { return stmt.step(); }, "failed to query knowledge versions for '{}'", doc_id)) {
    out.push_back(with_context([&] { return team_db::decode_knowledge_version_row(stmt); },
                               "failed to decode knowledge version for '{}'", doc_id));
  }
  return out;
}

std::optional<team::TeamKnowledgeVersion> TeamKnowledgeStore::get_version(std::string_view team_id,
                                                                          std::string_view raw_doc_id,
                                                                          std::uint32_t version) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_reader(db, "team_knowledge_versions");
  if (!conn) return std::nullopt;
  return load_version(**conn, db.team_id, doc_id, version);
}

TeamKnowledgeDoc TeamKnowledgeStore::create_doc(std::string_view team_id, const team::NewKnowledgeDoc& in) {
  auto fields = team::normalize_knowledge_doc_fields(in.kind, in.load_mode, in.title, in.trigger_summary,
                                                     in.role_scope, in.tags, in.content_md);
  const auto summary = trimmed_or_none(in.change_summary);
  const auto actor = trimmed_or_none(in.actor_id);
  const auto goal = trimmed_or_none(in.source_goal_id);
  TeamKnowledgeDoc doc;
  doc.doc_id = team::new_knowledge_doc_id();
  team::validate_knowledge_doc_id(doc.doc_id);
  apply_fields(doc, std::move(fields));
  doc.status = KnowledgeStatus::Active;
  doc.current_version = 1;
  doc.latest_change_summary = summary.value_or("初始创建");
  doc.last_origin = in.origin;
  if (goal) doc.source_goal_ids.push_back(*goal);
  const std::string tags = json_list(doc.tags, "tags");
  const std::string goals = json_list(doc.source_goal_ids, "sourceGoalIds");

  const TeamDb db = locate_team(data_dir_, team_id);
  doc.team_id = db.team_id;
  doc.created_at_ms = doc.updated_at_ms = unix_ms();
  auto conn = open_writer(db);
  auto tx = begin(*conn, "failed to begin create knowledge doc transaction");
  check_budget(*conn, db.team_id, std::nullopt, doc.load_mode, doc.status, doc.content_md);
  with_context(
      [&] {
        conn->execute("INSERT INTO team_knowledge_docs (" + std::string(kDocColumns) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11, 0, NULL, ?12, ?13, ?14, ?15)",
                      doc.doc_id, doc.team_id, team::to_string(doc.kind), team::to_string(doc.load_mode), "active",
                      doc.title, doc.trigger_summary, doc.role_scope, tags, doc.content_md,
                      doc.latest_change_summary, team::to_string(doc.last_origin), goals, doc.created_at_ms,
                      doc.updated_at_ms);
      },
      "failed to insert knowledge doc '{}'", doc.doc_id);
  with_context(
      [&] {
        insert_version(*conn, version_of(doc, doc.latest_change_summary, in.origin, actor, goal, std::nullopt,
                                         doc.created_at_ms));
      },
      "failed to insert knowledge version v1 for '{}'", doc.doc_id);
  with_context([&] { tx->commit(); }, "failed to commit knowledge doc '{}'", doc.doc_id);
  write_mirror(data_dir_, doc);
  return doc;
}

TeamKnowledgeDoc TeamKnowledgeStore::update_doc(std::string_view team_id, std::string_view raw_doc_id,
                                                const team::KnowledgeDocChange& change) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_writer(db);
  auto tx = begin(*conn, "failed to begin update knowledge doc transaction");
  auto stored = load_doc(*conn, db.team_id, doc_id);
  if (!stored) doc_not_found(doc_id, db.team_id);
  if (change.expected_version && *change.expected_version != stored->current_version) {
    throw Error("[CONFLICT] knowledge doc '" + doc_id + "' version mismatch: expected v" +
                std::to_string(*change.expected_version) + ", current v" + std::to_string(stored->current_version));
  }
  std::optional<std::string> scope = stored->role_scope;
  if (change.role_scope.mode == team::RoleScopeChange::Mode::Clear) scope.reset();
  if (change.role_scope.mode == team::RoleScopeChange::Mode::Set) scope = change.role_scope.value;
  auto fields = team::normalize_knowledge_doc_fields(
      change.kind.value_or(stored->kind), change.load_mode.value_or(stored->load_mode),
      change.title.value_or(stored->title), change.trigger_summary.value_or(stored->trigger_summary), scope,
      change.tags.value_or(stored->tags), change.content_md.value_or(stored->content_md));
  const team::KnowledgeDocFields current{stored->kind,       stored->load_mode, stored->title,
                                         stored->trigger_summary, stored->role_scope, stored->tags,
                                         stored->content_md};
  if (fields == current) return *stored;

  check_budget(*conn, db.team_id, doc_id, fields.load_mode, stored->status, fields.content_md);
  TeamKnowledgeDoc doc = std::move(*stored);
  doc.current_version = next_version(doc.current_version);
  apply_fields(doc, std::move(fields));
  const auto actor = trimmed_or_none(change.actor_id);
  const auto goal = trimmed_or_none(change.source_goal_id);
  doc.latest_change_summary = trimmed_or_none(change.change_summary).value_or("更新条目");
  doc.last_origin = change.origin;
  if (goal && std::find(doc.source_goal_ids.begin(), doc.source_goal_ids.end(), *goal) == doc.source_goal_ids.end()) {
    doc.source_goal_ids.push_back(*goal);
  }
  doc.updated_at_ms = unix_ms();
  with_context([&] { update_doc_row(*conn, doc, true); }, "failed to update knowledge doc '{}'", doc_id);
  with_context(
      [&] {
        insert_version(*conn, version_of(doc, doc.latest_change_summary, change.origin, actor, goal, std::nullopt,
                                         doc.updated_at_ms));
      },
      "failed to insert knowledge version v{} for '{}'", doc.current_version, doc_id);
  with_context([&] { tx->commit(); }, "failed to commit update for knowledge doc '{}'", doc_id);
  refresh_mirror(data_dir_, doc);
  return doc;
}

TeamKnowledgeDoc TeamKnowledgeStore::rollback_doc(std::string_view team_id, std::string_view raw_doc_id,
                                                  const team::KnowledgeRollback& rollback) {
  if (rollback.target_version == 0) throw Error("[INVALID_ARGUMENT] targetVersion must be >= 1");
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_writer(db);
  auto tx = begin(*conn, "failed to begin rollback knowledge doc transaction");
  auto stored = load_doc(*conn, db.team_id, doc_id);
  if (!stored) doc_not_found(doc_id, db.team_id);
  const auto target = load_version(*conn, db.team_id, doc_id, rollback.target_version);
  if (!target) {
    throw Error("[NOT_FOUND] knowledge doc '" + doc_id + "' version " + std::to_string(rollback.target_version) +
                " not found in team '" + db.team_id + "'");
  }
  auto fields = team::normalize_knowledge_doc_fields(target->kind, target->load_mode, target->title,
                                                     target->trigger_summary, target->role_scope, target->tags,
                                                     target->content_md);
  check_budget(*conn, db.team_id, doc_id, fields.load_mode, stored->status, fields.content_md);
  TeamKnowledgeDoc doc = std::move(*stored);
  doc.current_version = next_version(doc.current_version);
  apply_fields(doc, std::move(fields));
  doc.latest_change_summary =
      trimmed_or_none(rollback.change_summary).value_or("回滚至 v" + std::to_string(rollback.target_version));
  doc.last_origin = team::KnowledgeOrigin::Rollback;
  doc.updated_at_ms = unix_ms();
  with_context([&] { update_doc_row(*conn, doc, false); }, "failed to rollback knowledge doc '{}'", doc_id);
  with_context(
      [&] {
        insert_version(*conn, version_of(doc, doc.latest_change_summary, team::KnowledgeOrigin::Rollback,
                                         trimmed_or_none(rollback.actor_id), std::nullopt, rollback.target_version,
                                         doc.updated_at_ms));
      },
      "failed to insert rollback version v{} for '{}'", doc.current_version, doc_id);
  with_context([&] { tx->commit(); }, "failed to commit rollback for knowledge doc '{}'", doc_id);
  refresh_mirror(data_dir_, doc);
  return doc;
}

TeamKnowledgeDoc TeamKnowledgeStore::set_status(std::string_view team_id, std::string_view raw_doc_id,
                                                KnowledgeStatus status) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_writer(db);
  auto tx = begin(*conn, "failed to begin knowledge status transaction");
  auto doc = load_doc(*conn, db.team_id, doc_id);
  if (!doc) doc_not_found(doc_id, db.team_id);
  check_budget(*conn, db.team_id, doc_id, doc->load_mode, status, doc->content_md);
  doc->status = status;
  doc->updated_at_ms = unix_ms();
  with_context(
      [&] {
        conn->execute("UPDATE team_knowledge_docs SET status = ?1, updated_at_ms = ?2 WHERE team_id = ?3 AND doc_id = ?4",
                      team::to_string(status), doc->updated_at_ms, db.team_id, doc_id);
      },
      "failed to update status for knowledge doc '{}'", doc_id);
  with_context([&] { tx->commit(); }, "failed to commit status change for knowledge doc '{}'", doc_id);
  refresh_mirror(data_dir_, *doc);
  return *doc;
}

bool TeamKnowledgeStore::delete_doc(std::string_view team_id, std::string_view raw_doc_id) {
  const std::string doc_id(trim(raw_doc_id));
  team::validate_knowledge_doc_id(doc_id);
  const TeamDb db = locate_team(data_dir_, team_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db.db_path, ec)) {
    remove_mirror(data_dir_, db.team_id, doc_id);
    return false;
  }
  auto conn = open_writer(db);
  const auto deleted = with_context(
      [&] { return conn->execute("DELETE FROM team_knowledge_docs WHERE team_id = ?1 AND doc_id = ?2", db.team_id, doc_id); },
      "failed to delete knowledge doc '{}'", doc_id);
  remove_mirror(data_dir_, db.team_id, doc_id);
  return deleted > 0;
}

void TeamKnowledgeStore::record_hits(std::string_view team_id, const std::vector<std::string>& doc_ids,
                                     std::int64_t hit_at_ms) {
  const TeamDb db = locate_team(data_dir_, team_id);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& raw : doc_ids) {
    std::string id(trim(raw));
    try {
      team::validate_knowledge_doc_id(id);
    } catch (const Error&) {
      continue;
    }
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  std::error_code ec;
  if (ids.empty() || !std::filesystem::is_regular_file(db.db_path, ec)) return;
  auto conn = open_writer(db);
  auto tx = begin(*conn, "failed to begin record knowledge hits transaction");
  auto stmt = with_context(
      [&] {
        return conn->prepare(
            "UPDATE team_knowledge_docs SET hit_count = hit_count + 1, last_hit_at_ms = CASE WHEN last_hit_at_ms IS "
            "NULL OR last_hit_at_ms < ?1 THEN ?1 ELSE last_hit_at_ms END WHERE team_id = ?2 AND doc_id = ?3");
      },
      "failed to prepare record knowledge hits statement");
  for (const auto& id : ids) {
    with_context([&] { stmt.reset().bind_all(hit_at_ms, db.team_id, id).run(); }, "failed to record hit for '{}'", id);
  }
  with_context([&] { tx->commit(); }, "failed to commit record knowledge hits");
}

void TeamKnowledgeStore::record_distill_run(std::string_view team_id, const team::KnowledgeDistillRun& run) {
  const std::string run_id(trim(run.run_id));
  const std::string goal_id(trim(run.goal_id));
  if (run_id.empty()) throw Error("[INVALID_ARGUMENT] distill runId is required");
  if (goal_id.empty()) throw Error("[INVALID_ARGUMENT] distill goalId is required");
  std::optional<std::string> doc_id;
  if (run.doc_id) {
    doc_id = std::string(trim(*run.doc_id));
    team::validate_knowledge_doc_id(*doc_id);
  }
  const TeamDb db = locate_team(data_dir_, team_id);
  auto conn = open_writer(db);
  with_context(
      [&] {
        conn->execute(
            "INSERT OR REPLACE INTO team_knowledge_distill_runs (run_id, team_id, goal_id, status, doc_id, version, "
            "reason, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            run_id, db.team_id, goal_id, team::to_string(run.status), doc_id,
            run.version ? std::optional<std::int64_t>(*run.version) : std::nullopt, run.reason, run.created_at_ms);
      },
      "failed to record knowledge distill run '{}'", run_id);
}

std::vector<team::KnowledgeDistillRun> TeamKnowledgeStore::list_distill_runs(std::string_view team_id,
                                                                             const std::optional<std::string>& goal_id,
                                                                             std::uint64_t limit) {
  const TeamDb db = locate_team(data_dir_, team_id);
  if (limit == 0) return {};
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto conn = open_reader(db, "team_knowledge_distill_runs");
  if (!conn) return {};
  const auto goal = trimmed_or_none(goal_id);
  constexpr std::string_view cols =
      "SELECT run_id, team_id, goal_id, status, doc_id, version, reason, created_at_ms FROM "
      "team_knowledge_distill_runs WHERE team_id = ?1 ";
  auto stmt = with_context(
      [&] {
        return (*conn)->prepare_cached(std::string(cols) + (goal ? "AND goal_id = ?3 " : "") +
                                       "ORDER BY created_at_ms DESC, run_id DESC LIMIT ?2");
      },
      "failed to prepare distill runs query");
  stmt.bind(1, db.team_id).bind(2, capped);
  if (goal) stmt.bind(3, *goal);
  std::vector<team::KnowledgeDistillRun> out;
  while (with_context([&] { return stmt.step(); }, "failed to query distill runs for '{}'", db.team_id)) {
    team::KnowledgeDistillRun r;
    with_context(
        [&] {
          r.run_id = stmt.get<std::string>(0);
          r.team_id = stmt.get<std::string>(1);
          r.goal_id = stmt.get<std::string>(2);
          r.doc_id = stmt.get<std::optional<std::string>>(4);
          if (const auto v = stmt.get<std::optional<std::int64_t>>(5)) {
            if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
              throw sqlite::SqliteError(0, "version out of range");
            }
            r.version = static_cast<std::uint32_t>(*v);
          }
          r.reason = stmt.get<std::string>(6);
          r.created_at_ms = stmt.get<std::int64_t>(7);
        },
        "failed to decode distill run");
    r.status = team::parse_knowledge_distill_status(stmt.get<std::string>(3));
    out.push_back(std::move(r));
  }
  return out;
}

bool TeamKnowledgeStore::has_completed_distill_run(std::string_view team_id, std::string_view raw_goal_id) {
  const TeamDb db = locate_team(data_dir_, team_id);
  const std::string goal_id(trim(raw_goal_id));
  auto conn = open_reader(db, "team_knowledge_distill_runs");
  if (!conn) return false;
  return with_context(
      [&] {
        return (*conn)->query_value<std::int64_t>(
                   "SELECT EXISTS(SELECT 1 FROM team_knowledge_distill_runs WHERE team_id = ?1 AND goal_id = ?2 AND "
                   "status IN ('created', 'updated', 'skipped'))",
                   db.team_id, goal_id) != 0;
      },
      "failed to check completed distill run for team '{}' goal '{}'", db.team_id, goal_id);
}

}  // namespace vq::team_knowledge
