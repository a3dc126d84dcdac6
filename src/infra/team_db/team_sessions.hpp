#pragma once
// The register of a team's sessions (table team_sessions of team.db): which chat session
// belongs to which agent of the team and in which role. Blocking; failures throw vq::Error
// with a "failed to ..." text followed by SQLite's own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq::team_db {

struct TeamSessionRow {
  std::string session_id;
  std::string team_id;
  std::string agent_id;
  std::optional<std::string> member_id;  // stored as "" when absent
  std::string role;                      // "main", "topic" or "reflection"
  std::string file_scope_json = "[]";
  std::int64_t created_at_ms = 0;
  bool operator==(const TeamSessionRow&) const = default;
};

// The team's rows (one agent's when given): main first, then topic, then the others, newest
// first within a role, then by session id. A team without a database has no rows.
std::vector<TeamSessionRow> list_team_sessions(const std::filesystem::path& data_dir, const std::string& team_id,
                                               const std::optional<std::string>& agent_id);

// Inserts the row, or updates agent, member, role, file scope and creation time of the row
// with the same team id and session id.
void save_team_session(const std::filesystem::path& data_dir, const TeamSessionRow& row);

}  // namespace vq::team_db
