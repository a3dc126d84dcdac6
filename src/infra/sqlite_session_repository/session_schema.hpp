#pragma once
// The session database (`session.db`): its tables, indexes and the set-up that brings any older
// file up to the current shape, once per file while the process runs.
#include <string>
#include <string_view>

#include "infra/sqlite/pool.hpp"

namespace vq::session {

inline constexpr std::string_view kSessionSchemaName = "session_schema";
inline constexpr std::string_view kHasSessionsTableFact = "has_sessions_table";

// The condition of a turn that has not ended. Start-up looks for such turns in every session
// database; a partial index over exactly this condition keeps that look-up from reading every
// turn, so the index and the query must use this same text (SQL literal pieces are joined
// at compile time, hence a macro).
#define VQ_UNFINISHED_TURN_CONDITION \
  "status NOT IN ('completed', 'failed', 'cancelled', 'canceled', 'interrupted', 'stopped')"

// Sets the schema up (when needed), then a pooled read-write connection (file created when
// missing). A set-up failure is thrown and no connection is taken.
sqlite::PooledConnection open_session_db_connection(const std::string& path);
// Runs the set-up on the file unless it already ran for this very file.
void ensure_session_schema(const std::string& path);
// The set-up itself, on an open read-write connection of `path`.
void init_session_schema(sqlite::Connection& conn, const std::string& path);

void add_missing_columns(sqlite::Connection& conn);
bool sqlite_table_exists(sqlite::Connection& conn, std::string_view name);
bool session_drafts_has_column(sqlite::Connection& conn, std::string_view column);

}  // namespace vq::session
