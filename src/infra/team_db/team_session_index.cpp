#include "infra/team_db/team_session_index.hpp"

#include "domain/fs/layout.hpp"
#include "infra/team_db/team_db.hpp"

namespace vq::team_db {

namespace {

constexpr std::string_view kColumns = "session_id, team_id, agent_id, member_id, role, file_scope_json, created_at_ms";
constexpr std::string_view kOrder =
    " ORDER BY CASE role WHEN 'main' THEN 0 WHEN 'topic' THEN 1 ELSE 2 END, created_at_ms DESC, session_id ASC";

bool has_database(const std::filesystem::path& data_dir, const std::string& team_id) {
  std::error_code ec;
  return std::filesystem::is_regular_file(layout::team_db_path(data_dir, team_id), ec);
}

sqlite::PooledConnection open_for(const std::filesystem::path& data_dir, const std::string& team_id) {
  return open_team_automation_db(layout::team_db_path(data_dir, team_id).string());
}

std::string select_sql(const TeamSessionQuery& query, std::string_view tail) {
  std::string sql = "SELECT " + std::string(kColumns) + " FROM team_sessions WHERE team_id = ?1";
  if (query.agent_id) sql += " AND agent_id = ?2";
  return sql + std::string(tail);
}

}  // namespace

std::vector<TeamSessionRow> SqliteTeamSessionIndex::list(const TeamSessionQuery& query) {
  if (!has_database(data_dir_, query.team_id)) return {};
  auto conn = open_for(data_dir_, query.team_id);
  auto stmt = conn->prepare(select_sql(query, kOrder));
  stmt.bind(1, query.team_id);
  if (query.agent_id) stmt.bind(2, *query.agent_id);
  std::vector<TeamSessionRow> rows;
  while (stmt.step()) {
    TeamSessionRow row;
    row.session_id = stmt.get<std::string>(0);
    row.team_id = stmt.get<std::string>(1);
    row.agent_id = stmt.get<std::string>(2);
    auto member = stmt.get<std::string>(3);
    if (!member.empty()) row.member_id = std::move(member);
    row.role = stmt.get<std::string>(4);
    row.file_scope_json = stmt.get<std::string>(5);
    row.created_at_ms = stmt.get<std::int64_t>(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

void SqliteTeamSessionIndex::upsert(const TeamSessionRow& row) {
  auto conn = open_for(data_dir_, row.team_id);
  auto stmt = conn->prepare(
      "INSERT INTO team_sessions (" + std::string(kColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(team_id, session_id) DO UPDATE SET "
      "agent_id = excluded.agent_id, member_id = excluded.member_id, role = excluded.role, "
      "file_scope_json = excluded.file_scope_json, created_at_ms = excluded.created_at_ms");
  stmt.bind_all(row.session_id, row.team_id, row.agent_id, row.member_id.value_or(std::string()), row.role,
                row.file_scope_json, row.created_at_ms);
  stmt.step();
}

bool SqliteTeamSessionIndex::has_row(const TeamSessionQuery& query) {
  if (!has_database(data_dir_, query.team_id)) return false;
  auto conn = open_for(data_dir_, query.team_id);
  auto stmt = conn->prepare(select_sql(query, " LIMIT 1"));
  stmt.bind(1, query.team_id);
  if (query.agent_id) stmt.bind(2, *query.agent_id);
  return stmt.step();
}

}  // namespace vq::team_db
