#pragma once
// Brings sessions kept in older places (one database per session under D/sessions, the central
// D/core/session.db) into the session database of the agent that owns them
// (D/agents/<agentId>/session.db), repairs agent documents and stored tool ids. Runs at every
// start. A legacy source goes only after the agent database holds all of its messages.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "infra/sqlite/sqlite.hpp"

namespace vq::migration {

// The session tables every database written by the migrations has (all IF NOT EXISTS).
// Throws vq::Error "failed to initialize session schema: <error>".
void init_legacy_session_schema(sqlite::Connection& conn);
// An agent's session database opened read-write (created when missing), WAL, schema ready.
// Throws vq::Error "failed to open <path>: <error>" or the schema text.
sqlite::Connection open_agent_session_db(const std::filesystem::path& path);
// Ids of every session already held by some agent database (unreadable ones contribute none).
std::set<std::string> consolidated_session_ids(const std::filesystem::path& data_dir);

// Adds one to `sessions_moved` per session moved. Throws vq::Error for the failures that end it.
void consolidate_session_databases(const std::filesystem::path& data_dir, std::uint64_t& sessions_moved);

}  // namespace vq::migration
