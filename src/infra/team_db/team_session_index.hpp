#pragma once
// The register of a team's sessions (the team_sessions table of team.db): its main session,
// topic sub-sessions and reflection sessions, with the agent, member, role and file scope of
// each. Blocking SQLite work; async callers run it on the blocking pool.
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
  std::string role;  // "main", "topic" or "reflection"
  std::string file_scope_json = "[]";  // a JSON list of paths
  std::int64_t created_at_ms = 0;
  bool operator==(const TeamSessionRow&) const = default;
};

struct TeamSessionQuery {
  std::string team_id;
  std::optional<std::string> agent_id;
};

class TeamSessionIndex {
 public:
  virtual ~TeamSessionIndex() = default;
  // Main sessions first, then topics, then the rest; each group newest first, then by id. A team
  // without a database has no rows (reading never creates one).
  virtual std::vector<TeamSessionRow> list(const TeamSessionQuery& query) = 0;
  // Inserts the row, or updates agent, member, role, file scope and time of the pair
  // (team id, session id) already there.
  virtual void upsert(const TeamSessionRow& row) = 0;
  virtual bool has_row(const TeamSessionQuery& query) = 0;
};

// The index in each team's own team.db under the data directory.
class SqliteTeamSessionIndex final : public TeamSessionIndex {
 public:
  explicit SqliteTeamSessionIndex(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::vector<TeamSessionRow> list(const TeamSessionQuery& query) override;
  void upsert(const TeamSessionRow& row) override;
  bool has_row(const TeamSessionQuery& query) override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vq::team_db
