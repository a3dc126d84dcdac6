#include "infra/agent_memory_store/memory_db.hpp"

#include "common/error.hpp"
#include "common/util/os_error.hpp"
#include "infra/agent_memory_store/memory_store.hpp"

#include <system_error>

namespace vq::agent_memory {

namespace {

constexpr std::string_view kCreateSchema =
    "CREATE TABLE IF NOT EXISTS memories ("
    " id TEXT PRIMARY KEY,"
    " tier TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " first_written_at_ms INTEGER,"
    " last_recalled_at_ms INTEGER,"
    " recall_count INTEGER NOT NULL DEFAULT 0,"
    " task_category TEXT NOT NULL DEFAULT '',"
    " contribution_score REAL NOT NULL DEFAULT 0.5,"
    " key_steps_json TEXT NOT NULL DEFAULT '[]'"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_memories_tier ON memories(tier);";

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE memories ADD COLUMN task_category TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE memories ADD COLUMN contribution_score REAL NOT NULL DEFAULT 0.5",
    "ALTER TABLE memories ADD COLUMN key_steps_json TEXT NOT NULL DEFAULT '[]'",
};

}  // namespace

fs::path agent_memory_db_path(const fs::path& agents_root, std::string_view agent_id) {
  return resolve_agent_memory_dir(agents_root, agent_id) / "memory.db";
}

void prepare_agent_memory_db(const fs::path& db_path, const fs::path& agents_root) {
  const fs::path agent_dir = db_path.parent_path();
  sqlite::ensure_sqlite_schema(db_path.string(), kMemorySchemaKey, [&](sqlite::Connection& conn) {
    try {
      conn.exec(kCreateSchema);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to init memory db schema: ") + e.what());
    }
    for (auto sql : kMigrations) {
      try {
        conn.exec(sql);
      } catch (const std::exception&) {
        // The column exists already.
      }
    }
    std::int64_t count = 0;
    try {
      count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM memories");
    } catch (const std::exception&) {
      count = 0;
    }
    if (count <= 0) {
      try {
        import_legacy_memories(conn, agents_root, agent_dir);
      } catch (const std::exception&) {
        // The import never fails the open.
      }
    }
  });
}

namespace {

fs::path ready_db(const fs::path& agents_root, std::string_view agent_id) {
  const fs::path dir = resolve_agent_memory_dir(agents_root, agent_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));
  const fs::path db = dir / "memory.db";
  prepare_agent_memory_db(db, agents_root);
  return db;
}

}  // namespace

sqlite::PooledConnection open_agent_memory_db(const fs::path& agents_root, std::string_view agent_id) {
  return sqlite::acquire_sqlite_pool_connection(ready_db(agents_root, agent_id).string(), true);
}

sqlite::PooledConnection open_agent_memory_db_for_reading(const fs::path& agents_root, std::string_view agent_id) {
  const fs::path db = ready_db(agents_root, agent_id);
  std::error_code ec;
  if (fs::exists(db, ec)) return sqlite::open_readonly_sqlite_pool_connection(db.string());
  return sqlite::acquire_sqlite_pool_connection(db.string(), true);
}

AgentMemory decode_memory_row(const sqlite::Statement& row) {
  using sqlite::ColumnType;
  auto text = [&](int col, const char* name) {
    if (row.column_type(col) != ColumnType::Text) throw Error(std::string("invalid memory column ") + name);
    return row.get<std::string>(col);
  };
  auto opt_int = [&](int col, const char* name) -> std::optional<std::int64_t> {
    switch (row.column_type(col)) {
      case ColumnType::Null: return std::nullopt;
      case ColumnType::Integer: return row.get<std::int64_t>(col);
      default: throw Error(std::string("invalid memory column ") + name);
    }
  };
  AgentMemory m;
  m.id = text(0, "id");
  m.tier = text(1, "tier");
  m.content = text(2, "content");
  m.first_written_at_ms = opt_int(3, "first_written_at_ms");
  m.last_recalled_at_ms = opt_int(4, "last_recalled_at_ms");
  if (row.column_type(5) != ColumnType::Integer) throw Error("invalid memory column recall_count");
  std::int64_t count = row.get<std::int64_t>(5);
  if (count < 0) throw Error("memory recall_count out of range: " + std::to_string(count));
  m.recall_count = static_cast<std::uint64_t>(count);
  m.task_category = row.column_type(6) == ColumnType::Text ? row.get<std::string>(6) : std::string();
  switch (row.column_type(7)) {
    case ColumnType::Real: m.contribution_score = row.get<double>(7); break;
    case ColumnType::Integer: m.contribution_score = static_cast<double>(row.get<std::int64_t>(7)); break;
    default: m.contribution_score = 0.5; break;
  }
  m.key_steps = parse_key_steps_json(row.column_type(8) == ColumnType::Text ? row.get<std::string>(8) : "[]");
  return m;
}

}  // namespace vq::agent_memory
