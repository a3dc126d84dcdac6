#pragma once
// The agent memory database `memory.db`: its schema and migrations, the one-time import
// of older file-based memories, and how a row becomes an `AgentMemory`.
#include "domain/agent/agent_memory.hpp"
#include "infra/sqlite/pool.hpp"

#include <filesystem>
#include <string_view>

namespace vq::agent_memory {

inline constexpr std::string_view kMemorySchemaKey = "agent_memory";
inline constexpr std::string_view kMemoryColumns =
    "id, tier, content, first_written_at_ms, last_recalled_at_ms, recall_count, task_category, "
    "contribution_score, key_steps_json";

// The database file of an agent: resolve_agent_memory_dir(...) / "memory.db".
std::filesystem::path agent_memory_db_path(const std::filesystem::path& agents_root, std::string_view agent_id);

// A pooled read-write connection with the schema ready (the folder is created).
sqlite::PooledConnection open_agent_memory_db(const std::filesystem::path& agents_root, std::string_view agent_id);
// The same preparation, then a read-only connection when the file exists.
sqlite::PooledConnection open_agent_memory_db_for_reading(const std::filesystem::path& agents_root,
                                                          std::string_view agent_id);
// Makes the schema of a database file ready (once per process and file identity).
void prepare_agent_memory_db(const std::filesystem::path& db_path, const std::filesystem::path& agents_root);

// A row of the nine columns of kMemoryColumns; throws vq::Error for a row that does not decode.
AgentMemory decode_memory_row(const sqlite::Statement& row);

// Imports the memories that older versions kept in files; every failure is silent.
void import_legacy_memories(sqlite::Connection& conn, const std::filesystem::path& agents_root,
                            const std::filesystem::path& agent_dir);

// Fills in missing task categories and key steps and distils one procedural playbook per
// task category of the episodic memories. Throws vq::Error.
void fill_in_and_distill(sqlite::Connection& conn, std::int64_t now_ms);

// The id of the playbook of a task category: "proc_" and a digest of the category.
std::string playbook_id(std::string_view category);

}  // namespace vq::agent_memory
