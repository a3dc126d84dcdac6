#pragma once
// Which session database a session lives in. Unless a store is pinned to one file, every agent
// has its own `session.db` (agents/<agent id>/session.db under the data directory) and a
// session lives in exactly one of them; lookups are remembered process-wide.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/pool.hpp"

namespace vq::session {

struct SessionDbLocation {
  std::string data_dir;
  std::optional<std::string> pinned_db_path;  // set: the only database, nothing remembered
};

// A store handle on the resolved data directory, not pinned.
SessionDbLocation resolved_session_db_location();

std::string agents_dir(const std::string& data_dir);
// agents/<agent id>/session.db; the id must be one plain path segment (else throws).
std::string agent_session_db_path(const std::string& data_dir, std::string_view agent_id);

// A session database prepared at a given path (parent folder created, schema set up).
struct SessionDatabaseHandle {
  std::string path;
  std::string parent_dir;
};
SessionDatabaseHandle open_session_database_at(const std::string& path);

// The pinned database alone, else every agents/<entry>/session.db that exists (by name).
std::vector<std::string> candidate_session_dbs(const SessionDbLocation& location);
// The database holding the session, or none. When none holds it and a candidate could not be
// read, throws the first such failure ("failed to look up session ... in ...: ...").
std::optional<std::string> locate_session_db(const SessionDbLocation& location, const std::string& session_id);
std::optional<std::string> cached_session_db(const SessionDbLocation& location, const std::string& session_id,
                                             bool verified_only);
void remember_session_db(const std::string& data_dir, const std::string& session_id, const std::string& db_path,
                         bool verified);
void forget_session_db(const SessionDbLocation& location, const std::string& session_id);
bool session_exists_in_db(sqlite::Connection& conn, const std::string& session_id);
// One plain path component (not ".", "..", empty or rooted) without "/" or "\".
bool is_valid_owner_id(std::string_view id) noexcept;

// The database in which a new session of the project is created; never fails, creates the
// agent folder when needed but no database file.
std::string ensure_default_agent(const SessionDbLocation& location, std::optional<std::string_view> project_id);
// The database of a session: pinned, else found, else remembered, else the default placement.
std::string resolve_session_db_path(const SessionDbLocation& location, const std::string& session_id);
// A read-write connection to the session's database (lookup failures are thrown), schema set up.
sqlite::PooledConnection open_session_db_for_store(const SessionDbLocation& location, const std::string& session_id);

}  // namespace vq::session
