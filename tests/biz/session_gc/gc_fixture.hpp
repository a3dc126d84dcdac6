#pragma once
// A data directory with real session and team databases for the clean-up tests.
#include <filesystem>
#include <optional>
#include <string>

#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/team_db/team_db.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session_gc::test {

inline constexpr std::int64_t kNow = 2'000'000'000'000;
inline constexpr std::int64_t kDay = 86'400'000;

struct SessionSpec {
  std::string role = "topic";
  std::optional<std::string> team_id = std::nullopt;
  bool archived = false;
  std::int64_t updated_at = kNow;
  int messages = 1;  // each in a turn of its own
  std::optional<std::string> session_status = std::nullopt;
  std::optional<std::int64_t> reflection_completed_at = std::nullopt;
  std::string turn_status = "completed";
};

class GcDataDir {
 public:
  std::filesystem::path path() const { return dir_.path(); }
  std::string agent_db(const std::string& agent = "agt_a") const {
    return layout::agent_session_db_path(dir_.path(), agent).string();
  }

  void add_session(const std::string& id, const SessionSpec& spec, const std::string& agent = "agt_a") const {
    auto conn = session::open_session_db_connection(agent_db(agent));
    conn->execute(
        "INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms, archived, role, team_id, "
        "session_status, reflection_completed_at_unix_ms) VALUES (?1, 't', ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, spec.updated_at, spec.archived, spec.role, spec.team_id, spec.session_status,
        spec.reflection_completed_at);
    for (int i = 0; i < spec.messages; ++i) {
      const std::string turn = id + "-t" + std::to_string(i);
      conn->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES (?1, ?2, ?3, 0)", turn, id,
                    spec.turn_status);
      add_message(id, turn + "-m", "hello", std::nullopt, true, agent, turn);
    }
  }

  void add_message(const std::string& session_id, const std::string& id, const std::string& content,
                   const std::optional<std::string>& metadata, bool active, const std::string& agent = "agt_a",
                   const std::optional<std::string>& turn = std::nullopt) const {
    session::open_session_db_connection(agent_db(agent))
        ->execute(
            "INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, "
            "is_active) VALUES (?1, ?2, ?3, 'user', ?4, ?5, 0, ?6)",
            id, session_id, turn, content, metadata, active);
  }

  void add_queue_item(const std::string& session_id, const std::string& status, const std::string& attachment_ids,
                      const std::string& agent = "agt_a") const {
    static int n = 0;
    session::open_session_db_connection(agent_db(agent))
        ->execute(
            "INSERT INTO session_queue (queue_item_id, session_id, content, status, position, created_at_unix_ms, "
            "attachment_ids_json) VALUES (?1, ?2, 'x', ?3, 0, 0, ?4)",
            "q_" + std::to_string(++n), session_id, status, attachment_ids);
  }

  bool has_session(const std::string& id, const std::string& agent = "agt_a") const {
    return session::open_session_db_connection(agent_db(agent))
        ->query_value<bool>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", id);
  }
  bool is_archived(const std::string& id, const std::string& agent = "agt_a") const {
    return session::open_session_db_connection(agent_db(agent))
        ->query_value<bool>("SELECT archived FROM sessions WHERE id = ?1", id);
  }

  // A team folder with its automation database.
  std::string add_team(const std::string& team_id) const {
    const std::string db = layout::team_db_path(dir_.path(), team_id).string();
    auto conn = team_db::open_team_automation_db(db);
    conn->execute(
        "INSERT INTO team_schedules (id, team_id, name, schedule_expr, timezone, prompt_template, enabled, "
        "created_at_ms, updated_at_ms) VALUES ('sch', ?1, 'n', '* * * * *', 'UTC', 'p', 1, 0, 0)",
        team_id);
    conn->execute(
        "INSERT INTO team_connectors (id, team_id, plugin_id, name, capabilities_json, scope_config_json, "
        "ingress_enabled, enabled, created_at_ms, updated_at_ms) VALUES ('con', ?1, 'p', 'n', '[]', '{}', 1, 1, 0, 0)",
        team_id);
    return db;
  }
  void register_team_session(const std::string& team_id, const std::string& session_id,
                             const std::string& role) const {
    team_db::open_team_automation_db(layout::team_db_path(dir_.path(), team_id).string())
        ->execute(
            "INSERT INTO team_sessions (session_id, team_id, agent_id, member_id, role, file_scope_json, "
            "created_at_ms) VALUES (?1, ?2, 'agt_a', 'm', ?3, '[]', 0)",
            session_id, team_id, role);
  }
  std::int64_t team_count(const std::string& team_id, const std::string& sql) const {
    return team_db::open_team_automation_db(layout::team_db_path(dir_.path(), team_id).string())
        ->query_value<std::int64_t>(sql);
  }

 private:
  vq::test::ScratchDir dir_;
};

}  // namespace vq::session_gc::test
