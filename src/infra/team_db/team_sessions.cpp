#include "infra/team_db/team_sessions.hpp"

#include "domain/fs/layout.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/team_db/team_db.hpp"

namespace vq::team_db {

std::vector<TeamSessionRow> list_team_sessions(const std::filesystem::path& data_dir, const std::string& team_id,
                                               const std::optional<std::string>& agent_id) {
  const auto path = layout::team_db_path(data_dir, team_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  auto conn = open_team_automation_db(path.string());
  return sqlite::with_context(
      [&] {
        auto stmt = conn->prepare(
            "SELECT session_id, team_id, agent_id, member_id, role, file_scope_json, created_at_ms "
            "FROM team_sessions WHERE team_id = ?1 AND (?2 IS NULL OR agent_id = ?2) "
            "ORDER BY CASE role WHEN 'main' THEN 0 WHEN 'topic' THEN 1 ELSE 2 END, created_at_ms DESC, "
            "session_id ASC");
        stmt.bind(1, team_id).bind(2, agent_id);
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
      },
      "failed to list team sessions");
}

void save_team_session(const std::filesystem::path& data_dir, const TeamSessionRow& row) {
  auto conn = open_team_automation_db(layout::team_db_path(data_dir, row.team_id).string());
  sqlite::with_context(
      [&] {
        conn->execute(
            "INSERT INTO team_sessions (session_id, team_id, agent_id, member_id, role, file_scope_json, "
            "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT(team_id, session_id) DO UPDATE SET agent_id = excluded.agent_id, "
            "member_id = excluded.member_id, role = excluded.role, file_scope_json = excluded.file_scope_json, "
            "created_at_ms = excluded.created_at_ms",
            row.session_id, row.team_id, row.agent_id, row.member_id.value_or(""), row.role, row.file_scope_json,
            row.created_at_ms);
      },
      "failed to save team session");
}

}  // namespace vq::team_db
