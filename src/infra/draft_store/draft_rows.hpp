#pragma once
// The `session_drafts` rows behind the draft store: one row per session, holding the draft's
// JSON payload, in the session database that holds the session. All calls block.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/session_draft.hpp"
#include "infra/sqlite_session_repository/session_busy.hpp"  // report_session_drafts
#include "infra/sqlite_session_repository/session_db_routing.hpp"

namespace vq::session {

// Upserts the session's row. Throws vq::Error: "draft requires a session ID and turn ID",
// "invalid draft database owner ID", the lookup and open failures, or
// "failed to write draft in <db>: <error>".
void persist_draft_row(const SessionDbLocation& location, const SessionDraft& draft);
// The same for a draft handed over: it is let go (unless still held elsewhere) once its payload is
// written out, before the row is written (a long reply's draft is large, and so is its payload).
void persist_draft_row(const SessionDbLocation& location, std::shared_ptr<const SessionDraft> draft);

// Deletes the session's rows (only those of `turn_id` when given) in every candidate database
// that exists. Every database is tried; the first failure is thrown at the end.
void delete_draft_rows(const SessionDbLocation& location, const std::string& session_id,
                       const std::optional<std::string>& turn_id);

// Reads the stored drafts of every candidate database, reporting unreadable rows, rows whose
// payload names another session or turn, and databases that cannot be read, on standard
// error. Keeps one draft per session: the greatest (updatedAtUnixMs, turnId).
std::vector<SessionDraft> load_stored_drafts(const SessionDbLocation& location);

}  // namespace vq::session
