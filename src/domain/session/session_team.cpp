#include "domain/session/session_team.hpp"

#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/session/session_repository.hpp"

namespace vq::session {

std::optional<std::string> session_team(const std::optional<SessionMetadata>& metadata,
                                        const std::optional<std::string>& project_id) {
  if (metadata && metadata->team_id && layout::is_team_scope_id(*metadata->team_id))
    return std::string(trim(*metadata->team_id));
  if (project_id && layout::is_team_scope_id(*project_id)) return std::string(trim(*project_id));
  return std::nullopt;
}

rt::Task<std::optional<std::string>> read_session_team(std::shared_ptr<SessionRepository> sessions, std::string session_id) {
  auto row = co_await sessions->get_session_row(session_id);
  if (!row) co_return std::nullopt;
  auto metadata = co_await sessions->get_session_metadata(std::move(session_id));
  co_return session_team(metadata, row->project_id);
}

}  // namespace vq::session
