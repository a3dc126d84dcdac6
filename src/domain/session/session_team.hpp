#pragma once
// The one reading of a session's team. A team member's session (its main, topic or mail session)
// keeps the member's agent as its project id and its team in the session metadata; a session
// opened on the team itself keeps the team as its project id. Asked in that order.
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"
#include "domain/session/session_records.hpp"

namespace vq::session {

class SessionRepository;

// The team id (trimmed) of the metadata's team when it is a team scope id, else of the project
// id when that is one; none otherwise.
std::optional<std::string> session_team(const std::optional<SessionMetadata>& metadata,
                                        const std::optional<std::string>& project_id);

// session_team of the stored session; none for a session that does not exist.
rt::Task<std::optional<std::string>> read_session_team(std::shared_ptr<SessionRepository> sessions, std::string session_id);

}  // namespace vq::session
