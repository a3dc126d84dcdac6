#include "infra/sqlite_session_repository/session_schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "infra/sqlite_test_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using vq::testing::SqliteTestDir;

using Shape = std::map<std::string, std::set<std::string>>;  // table -> columns

Shape shape_of(Connection& c) {
  Shape out;
  auto tables = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (tables.step()) {
    auto name = tables.get<std::string>(0);
    auto cols = c.prepare("SELECT name FROM pragma_table_info(?1)");
    cols.bind(1, name);
    auto& set = out[name];
    while (cols.step()) set.insert(cols.get<std::string>(0));
  }
  return out;
}

std::set<std::string> indexes_of(Connection& c) {
  std::set<std::string> out;
  auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  while (stmt.step()) out.insert(stmt.get<std::string>(0));
  return out;
}

const std::set<std::string> kIndexes{"idx_sessions_updated_at",     "idx_messages_session_id",
                                     "idx_messages_session_seq",    "idx_messages_active",
                                     "idx_messages_active_seq",     "idx_messages_session_role",
                                     "idx_session_queue_session_pos", "idx_session_compactions_session",
                                     "idx_messages_unnumbered",     "idx_turns_unfinished"};

// The shape a brand-new database gets, for comparison with migrated ones.
Shape fresh_shape() {
  SqliteTestDir dir;
  auto conn = open_session_db_connection(dir.file("fresh.db"));
  return shape_of(*conn);
}

void make_fixture(const std::string& path, std::string_view sql) {
  auto c = Connection::open(path, {.create = true});
  c.exec(sql);
}

std::string plan_of(Connection& c, const std::string& sql) {
  std::string out;
  auto stmt = c.prepare("EXPLAIN QUERY PLAN " + sql);
  while (stmt.step()) out += stmt.get<std::string>(3) + "\n";
  return out;
}

// The checks made on every start look up the rows they want instead of reading every message
// and every turn of the file.
TEST(SessionSchema, StartUpChecksSearchTheirPartialIndexes) {
  SqliteTestDir dir;
  auto conn = open_session_db_connection(dir.file("agents/agt_a/session.db"));
  struct Case {
    std::string sql;
    std::string index;
  } cases[] = {
      {"SELECT EXISTS(SELECT 1 FROM messages WHERE seq IS NULL)", "idx_messages_unnumbered"},
      {"SELECT DISTINCT session_id FROM messages WHERE seq IS NULL", "idx_messages_unnumbered"},
      {"UPDATE turns SET status = 'interrupted', completed_at_unix_ms = 1 WHERE " VQ_UNFINISHED_TURN_CONDITION,
       "idx_turns_unfinished"},
  };
  for (const auto& c : cases) {
    const std::string plan = plan_of(*conn, c.sql);
    EXPECT_NE(plan.find("USING"), std::string::npos) << c.sql << "\n" << plan;
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.sql << "\n" << plan;
  }
}

TEST(SessionSchema, NewDatabaseHasEveryTableIndexAndPragma) {
  SqliteTestDir dir;
  const auto path = dir.file("agents/agt_a/session.db");
  auto conn = open_session_db_connection(path);
  auto shape = shape_of(*conn);
  EXPECT_EQ(shape.size(), 7u);
  EXPECT_EQ(shape["sessions"].size(), 14u);
  EXPECT_EQ(shape["session_drafts"], (std::set<std::string>{"session_id", "turn_id", "payload_json", "updated_at_ms"}));
  EXPECT_EQ(shape["turns"].size(), 6u);
  EXPECT_EQ(shape["messages"],
            (std::set<std::string>{"id", "session_id", "turn_id", "role", "content", "metadata_json",
                                   "created_at_unix_ms", "seq", "is_active", "compaction_id"}));
  EXPECT_EQ(shape["session_queue"].size(), 19u);
  EXPECT_EQ(shape["session_queue_meta"].size(), 7u);
  EXPECT_EQ(shape["session_compactions"].size(), 13u);
  EXPECT_EQ(indexes_of(*conn), kIndexes);
  EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode"), "wal");
  // The role check holds.
  EXPECT_THROW(conn->exec("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms, role) "
                          "VALUES ('s', 't', 1, 1, 'boss')"),
               sqlite::SqliteError);
}

TEST(SessionSchema, OldLayoutGainsColumnsDraftsAndPositions) {
  SqliteTestDir dir;
  const auto path = dir.file("old.db");
  make_fixture(path, R"sql(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at_unix_ms INTEGER NOT NULL,
                           updated_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE turns (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, status TEXT NOT NULL,
                        created_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                           content TEXT NOT NULL, created_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE session_drafts (session_id TEXT PRIMARY KEY NOT NULL, turn_id TEXT NOT NULL, draft_json TEXT NOT NULL);
    CREATE TABLE session_queue (queue_item_id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
                                project_id TEXT NOT NULL DEFAULT '', content TEXT NOT NULL,
                                status TEXT NOT NULL DEFAULT 'pending', position INTEGER NOT NULL,
                                created_at_unix_ms INTEGER NOT NULL, revision INTEGER NOT NULL DEFAULT 0,
                                degraded_from_steer INTEGER NOT NULL DEFAULT 0, source_steer_id TEXT,
                                source_steer_request_id TEXT, reserved_request_id TEXT, consumed_turn_id TEXT,
                                fail_reason TEXT, hold_reason TEXT, merge_group_id TEXT,
                                attachment_ids_json TEXT NOT NULL DEFAULT '[]',
                                file_references_json TEXT NOT NULL DEFAULT '[]');
    INSERT INTO session_drafts VALUES ('s1', 't1', '{"updatedAtUnixMs": 123}'),
                                      ('s2', 't2', 'not json'),
                                      ('s3', 't3', '{"other": 1}');
    INSERT INTO sessions VALUES ('s1', 'one', 1, 1), ('s2', 'two', 1, 1);
    INSERT INTO messages VALUES ('m-late', 's1', 'user', 'c', 30), ('m-early', 's1', 'user', 'a', 10),
                                ('m-tie', 's1', 'user', 'b', 30), ('m-other', 's2', 'user', 'x', 5);
  )sql");
  auto conn = open_session_db_connection(path);
  EXPECT_EQ(shape_of(*conn), fresh_shape());
  EXPECT_EQ(indexes_of(*conn), kIndexes);
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode"), "wal");

  std::map<std::string, std::int64_t> drafts;
  auto d = conn->prepare("SELECT session_id, updated_at_ms FROM session_drafts");
  while (d.step()) drafts[d.get<std::string>(0)] = d.get<std::int64_t>(1);
  EXPECT_EQ(drafts, (std::map<std::string, std::int64_t>{{"s1", 123}, {"s2", 0}, {"s3", 0}}));

  // Numbered per session by creation time, then insertion order.
  std::map<std::string, std::int64_t> seqs;
  auto m = conn->prepare("SELECT id, seq FROM messages");
  while (m.step()) seqs[m.get<std::string>(0)] = m.get<std::int64_t>(1);
  EXPECT_EQ(seqs, (std::map<std::string, std::int64_t>{{"m-early", 1}, {"m-late", 2}, {"m-tie", 3}, {"m-other", 1}}));
  EXPECT_EQ(conn->query_value<std::string>("SELECT role FROM sessions WHERE id = 's1'"), "main");
}

TEST(SessionSchema, BackfillContinuesAfterTheHighestPosition) {
  SqliteTestDir dir;
  const auto path = dir.file("partial.db");
  {
    auto conn = open_session_db_connection(path);
    conn->exec(
        "INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('s', 't', 1, 1);"
        "INSERT INTO messages (id, session_id, role, content, created_at_unix_ms, seq) VALUES "
        "('a', 's', 'user', '', 1, 4), ('b', 's', 'user', '', 9, NULL), ('c', 's', 'user', '', 2, NULL);");
  }
  sqlite::invalidate_sqlite_path(path);  // as if the process started again
  auto conn = open_session_db_connection(path);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT seq FROM messages WHERE id = 'c'"), 5);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT seq FROM messages WHERE id = 'b'"), 6);
}

TEST(SessionSchema, LegacyPartsBecomeContentAndTheTableIsRebuilt) {
  SqliteTestDir dir;
  const auto path = dir.file("legacy.db");
  make_fixture(path, R"sql(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at_unix_ms INTEGER NOT NULL,
                           updated_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                           parts_json TEXT NOT NULL, status TEXT, created_at_unix_ms INTEGER NOT NULL);
    INSERT INTO messages VALUES
      ('m1', 's', 'user', '[{"type":"text","text":"a"},{"type":"text","text":"b"}]', 'done', 1),
      ('m2', 's', 'assistant', '[{"type":"text","text":"a"},{"type":"image"}]', NULL, 2);
  )sql");
  auto conn = open_session_db_connection(path);
  EXPECT_EQ(shape_of(*conn), fresh_shape());
  EXPECT_EQ(indexes_of(*conn), kIndexes);
  auto row = [&](const char* id) {
    auto s = conn->prepare("SELECT content, metadata_json, seq FROM messages WHERE id = ?1");
    s.bind(1, id);
    EXPECT_TRUE(s.step());
    return std::make_tuple(s.get<std::string>(0), nlohmann::json::parse(s.get<std::string>(1)), s.get<std::int64_t>(2));
  };
  auto [c1, meta1, seq1] = row("m1");
  EXPECT_EQ(c1, "a\nb");
  EXPECT_EQ(meta1, (nlohmann::json{{"legacyPartsJson", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"},
                                   {"legacyStatus", "done"}}));
  EXPECT_EQ(seq1, 1);
  auto [c2, meta2, seq2] = row("m2");
  EXPECT_EQ(c2, R"([{"type":"text","text":"a"},{"type":"image"}])");
  EXPECT_EQ(meta2, (nlohmann::json{{"legacyPartsJson", c2}}));
  EXPECT_EQ(seq2, 2);
}

TEST(SessionSchema, InterruptedRebuildIsRepaired) {
  const char* rebuilt_table =
      "CREATE TABLE messages_rebuilt (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, turn_id TEXT, role TEXT NOT "
      "NULL, content TEXT NOT NULL, metadata_json TEXT, created_at_unix_ms INTEGER NOT NULL, seq INTEGER, is_active "
      "INTEGER NOT NULL DEFAULT 1, compaction_id TEXT);"
      "INSERT INTO messages_rebuilt (id, session_id, role, content, created_at_unix_ms) "
      "VALUES ('kept', 's', 'user', 'hello', 1);";
  {
    // Stopped between dropping `messages` and renaming: the rows live in messages_rebuilt.
    SqliteTestDir dir;
    const auto path = dir.file("crash.db");
    make_fixture(path, rebuilt_table);
    auto conn = open_session_db_connection(path);
    EXPECT_EQ(conn->query_value<std::string>("SELECT content FROM messages WHERE id = 'kept'"), "hello");
    EXPECT_EQ(shape_of(*conn), fresh_shape());
  }
  {
    // Stopped before the drop: the old table is whole, the copy goes.
    SqliteTestDir dir;
    const auto path = dir.file("early.db");
    make_fixture(path, std::string(rebuilt_table) +
                           "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                           "content TEXT NOT NULL, created_at_unix_ms INTEGER NOT NULL);"
                           "INSERT INTO messages VALUES ('orig', 's', 'user', 'x', 1);");
    auto conn = open_session_db_connection(path);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(shape_of(*conn), fresh_shape());
  }
}

TEST(SessionSchema, SetUpRunsOncePerFileAndAgainForANewFile) {
  SqliteTestDir dir;
  const auto path = dir.file("once.db");
  open_session_db_connection(path);
  const auto before = sqlite::sqlite_pool_stats();
  ensure_session_schema(path);
  const auto after = sqlite::sqlite_pool_stats();
  EXPECT_EQ(after.hits + after.misses, before.hits + before.misses) << "no connection for a marked file";
  EXPECT_EQ(sqlite::lookup_sqlite_fact(path, kHasSessionsTableFact), true);

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  { Connection::open(path, {.create = true}).exec("CREATE TABLE unrelated (x); INSERT INTO unrelated VALUES (zeroblob(800));"); }
  auto conn = open_session_db_connection(path);
  EXPECT_EQ(shape_of(*conn).size(), 8u) << "the seven tables were made again beside the unrelated one";
}

}  // namespace
}  // namespace vq::session
