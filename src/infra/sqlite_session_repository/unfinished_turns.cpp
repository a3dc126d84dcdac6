#include "infra/sqlite_session_repository/unfinished_turns.hpp"

#include <exception>

#include "common/log/log.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"

namespace vq::session {

std::size_t mark_unfinished_turns_interrupted(const SessionDbLocation& location, std::int64_t now_ms) {
  std::size_t changed = 0;
  for (const auto& db : candidate_session_dbs(location)) {
    try {
      auto conn = open_session_db_connection(db);
      changed += static_cast<std::size_t>(conn->execute(
          "UPDATE turns SET status = 'interrupted', completed_at_unix_ms = ?1 WHERE " VQ_UNFINISHED_TURN_CONDITION,
          now_ms));
    } catch (const std::exception& e) {
      log::warn("velquined_app::runtime_open", "failed to mark unfinished turns interrupted",
                {{"db", std::string_view(db)}, {"error", std::string_view(e.what())}});
    }
  }
  return changed;
}

}  // namespace vq::session
