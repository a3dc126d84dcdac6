#pragma once
// A team's automation database, team.db in the team's folder: schedules and their runs,
// channel connectors and their traffic, and the register of the team's sessions.
#include <string>
#include <string_view>

#include "infra/sqlite/pool.hpp"

namespace vq::team_db {

// Key of this schema in the pool's schema registry; the team knowledge tables in the same
// file are set up under a key of their own.
inline constexpr std::string_view kSchemaKey = "team_automation_schema";

// The five tables and four indexes, all "IF NOT EXISTS".
std::string_view automation_schema_sql() noexcept;

// Readies a connection and the schema on it: 5 s busy time-out, WAL (refused when the file
// cannot use it), synchronous NORMAL, foreign keys on; when any of the five tables is
// missing, runs the schema in one BEGIN IMMEDIATE transaction. Throws vq::Error with a
// "failed to ..." text followed by SQLite's own.
void prepare_team_automation_schema(sqlite::Connection& conn);

// A pooled read-write connection to the team database at `path` (file and folder created
// when missing) with the schema in place. The schema is made ready once per process and
// file identity; later opens go straight to the pool.
sqlite::PooledConnection open_team_automation_db(const std::string& path);

}  // namespace vq::team_db
