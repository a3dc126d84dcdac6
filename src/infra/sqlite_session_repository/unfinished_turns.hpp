#pragma once
// Start-up repair of turns that a previous process left unfinished without a draft (killed
// between creating the turn and writing its first output): nothing can finish them any more.
#include <cstddef>
#include <cstdint>

#include "infra/sqlite_session_repository/session_db_routing.hpp"

namespace vq::session {

// Sets every turn whose status is not an ended one ("completed", "failed", "cancelled",
// "canceled", "interrupted", "stopped") to "interrupted" with `now_ms` as its completion
// time, in every session database. Returns how many turns changed. Only for start-up, before
// any turn can run; a database that cannot be opened is passed over.
std::size_t mark_unfinished_turns_interrupted(const SessionDbLocation& location, std::int64_t now_ms);

}  // namespace vq::session
