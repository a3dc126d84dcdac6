#include "infra/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_test_dir.hpp"

namespace vq::sqlite {
namespace {

using vq::testing::SqliteTestDir;

Connection open_db(const SqliteTestDir& dir) {
  auto conn = Connection::open(dir.file("t.db"), {.create = true});
  conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT);");
  return conn;
}

TEST(Sqlite, BindsAndReadsTypedColumns) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  std::optional<std::string> none;
  conn.execute("INSERT INTO t (id, name, score, note) VALUES (?1, ?2, ?3, ?4)", 7, std::string("ané"), 1.5, none);
  conn.execute("INSERT INTO t (id, name, score, note) VALUES (?1, ?2, ?3, ?4)", std::int64_t{8}, "", 2.0,
               std::optional<std::string>("x"));
  auto stmt = conn.prepare("SELECT id, name, score, note FROM t ORDER BY id");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.get<std::int64_t>(0), 7);
  EXPECT_EQ(stmt.get<std::string>(1), "ané");
  EXPECT_DOUBLE_EQ(stmt.get<double>(2), 1.5);
  EXPECT_EQ(stmt.get<std::optional<std::string>>(3), std::nullopt);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.get<std::string>(1), "");  // empty text stays text, not NULL
  EXPECT_TRUE(stmt.get<bool>(0));
  EXPECT_EQ(stmt.get<std::optional<std::string>>(3), "x");
  EXPECT_FALSE(stmt.step());
  EXPECT_EQ(conn.query_optional<std::int64_t>("SELECT id FROM t WHERE id = 99"), std::nullopt);
}

// execute binds its texts without copying them: what is stored is the caller's text, and the
// cached statement holds nothing of it once execute returns, even when the step failed.
TEST(Sqlite, ExecuteStoresBorrowedTextsAndKeepsNoneAfterItReturns) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  constexpr const char* kInsert = "INSERT INTO t (id, name, score, note) VALUES (?1, ?2, ?3, ?4)";
  {
    auto long_text = std::make_unique<std::string>(200000, 'a');
    (*long_text)[100] = '\0';
    const std::string_view view(*long_text);
    conn.execute(kInsert, 1, view, 0.5, std::optional<std::string>(*long_text));
    EXPECT_THROW(conn.execute(kInsert, 1, *long_text, 0.5, nullptr), SqliteError);  // same id: refused
  }
  conn.execute(kInsert, 2, "b", nullptr, std::optional<std::string>());
  auto stmt = conn.prepare("SELECT id, name, note FROM t ORDER BY id");
  ASSERT_TRUE(stmt.step());
  std::string expected(200000, 'a');
  expected[100] = '\0';
  EXPECT_EQ(stmt.get<std::string>(1), expected);
  EXPECT_EQ(stmt.get<std::string>(2), expected);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.get<std::int64_t>(0), 2);
  EXPECT_EQ(stmt.get<std::string>(1), "b");
  EXPECT_TRUE(stmt.is_null(2));
  EXPECT_FALSE(stmt.step());
}

TEST(Sqlite, WrongColumnTypeAndMissingRowAreErrors) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  conn.execute("INSERT INTO t (id, name) VALUES (1, NULL)");
  try {
    conn.query_value<std::string>("SELECT name FROM t");
    FAIL() << "expected a type error";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Invalid column type Null at index: 0, name: name");
  }
  try {
    conn.query_value<std::int64_t>("SELECT id FROM t WHERE id = 2");
    FAIL() << "expected no row";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(is_no_row(e));
  }
}

TEST(Sqlite, FailuresCarrySqliteTextAndContext) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  conn.execute("INSERT INTO t (id) VALUES (1)");
  try {
    with_context([&] { conn.execute("INSERT INTO t (id) VALUES (1)"); }, "failed to insert row {}", 1);
    FAIL();
  } catch (const vq::Error& e) {
    EXPECT_STREQ(e.what(), "failed to insert row 1: UNIQUE constraint failed: t.id");
  }
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  {
    Transaction tx(conn, Begin::Immediate);
    conn.execute("INSERT INTO t (id) VALUES (1)");
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  {
    Transaction tx(conn);
    conn.execute("INSERT INTO t (id) VALUES (2)");
    tx.commit();
  }
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
}

// A write that finds another connection's write under way waits for it (trying again until its
// time is up): it goes through once the other commits, and fails as busy, changing nothing,
// when the other holds on past its time.
TEST(Sqlite, AWriteWaitsForAnotherUntilItsBusyTimeIsUp) {
  SqliteTestDir dir;
  auto holder = open_db(dir);
  holder.exec("PRAGMA journal_mode = WAL;");
  auto waiter = Connection::open(dir.file("t.db"), {});
  waiter.set_busy_timeout(30000);
  EXPECT_EQ(waiter.busy_timeout(), 30000);

  auto held = std::make_unique<Transaction>(holder, Begin::Immediate);
  holder.execute("INSERT INTO t (id) VALUES (1)");
  auto writing = std::async(std::launch::async, [&] { return waiter.execute("INSERT INTO t (id) VALUES (2)"); });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // still waiting
  held->commit();
  EXPECT_EQ(writing.get(), 1);

  waiter.set_busy_timeout(50);
  held = std::make_unique<Transaction>(holder, Begin::Immediate);
  holder.execute("INSERT INTO t (id) VALUES (3)");
  std::string failure;
  try {
    waiter.execute("INSERT INTO t (id) VALUES (4)");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("database is locked"), std::string::npos) << failure;
  held.reset();  // rolled back
  EXPECT_EQ(waiter.query_value<std::string>("SELECT group_concat(id) FROM t"), "1,2");
}

TEST(Sqlite, WriteCounterAdvancesOnlyAfterCommit) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  conn.set_write_counter(counter);
  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t");
  EXPECT_EQ(counter->load(), 0u);
  conn.execute("INSERT INTO t (id) VALUES (1)");
  EXPECT_EQ(counter->load(), 1u);
  {
    Transaction tx(conn);
    conn.execute("INSERT INTO t (id) VALUES (2)");
    conn.execute("INSERT INTO t (id) VALUES (3)");
    EXPECT_EQ(counter->load(), 1u);
    tx.commit();
  }
  EXPECT_EQ(counter->load(), 2u);
}

TEST(Sqlite, WatchedTableWritesAreSeenOpenThenMovedOnWhenTheirTransactionEnds) {
  watch_table_writes("t");
  SqliteTestDir dir;
  auto a = open_db(dir);
  a.exec("CREATE TABLE other (x)");
  auto b = Connection::open(dir.file("t.db"), {});
  ASSERT_TRUE(a.file_identity());
  EXPECT_EQ(a.file_identity(), stat_existing_file(dir.file("t.db"))->identity);
  const auto writes = a.watched_writes("t");
  ASSERT_TRUE(writes);
  EXPECT_EQ(b.watched_writes("t"), writes);  // one count per file
  EXPECT_FALSE(a.watched_writes("other"));
  EXPECT_FALSE(Connection::open(dir.file("t.db"), {.read_only = true}).file_identity());
  const auto at = [&](std::uint64_t generation, std::int64_t open) {
    EXPECT_EQ(writes->generation.load(), generation);
    EXPECT_EQ(writes->open.load(), open);
  };
  const std::uint64_t g = writes->generation.load();

  a.execute("INSERT INTO other (x) VALUES (1)");
  b.query_value<std::int64_t>("SELECT COUNT(*) FROM t");
  at(g, 0);
  {
    Transaction tx(a, Begin::Immediate);
    a.execute("INSERT INTO t (id) VALUES (1)");
    EXPECT_TRUE(a.changed_in_transaction("t"));
    a.execute("INSERT INTO t (id) VALUES (2)");
    at(g + 1, 1);
    tx.commit();
  }
  EXPECT_FALSE(a.changed_in_transaction("t"));
  at(g + 2, 0);
  b.execute("UPDATE t SET name = 'x' WHERE id = 1");  // a statement of its own, another connection
  at(g + 4, 0);
  {
    Transaction tx(b);
    b.execute("DELETE FROM t");  // every row, no WHERE: still seen row by row
    at(g + 5, 1);
  }  // rolled back: ended all the same
  at(g + 6, 0);
  EXPECT_EQ(a.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 2);
  a.exec("BEGIN; INSERT INTO t (id) VALUES (3);");
  at(g + 7, 1);
  a.close();  // closed inside its transaction, which SQLite rolls back
  at(g + 8, 0);
}

// A reader that noted a generation of a file, then finds it again after every connection to the
// file closed and others opened it and wrote, must not take the file for unchanged: counts made
// again for a file never meet a generation of the counts before them.
TEST(Sqlite, WatchedCountsMadeAgainForAFileNeverMeetAnEarlierGeneration) {
  watch_table_writes("t");
  SqliteTestDir dir;
  // The generations a reader could have noted: before, between and after two writes.
  const auto noted_around_writes = [](Connection& c) {
    const auto writes = c.watched_writes("t");
    EXPECT_TRUE(writes);
    if (!writes) return std::vector<std::uint64_t>{};
    std::vector<std::uint64_t> noted{writes->generation.load()};
    c.execute("INSERT INTO t (id) VALUES (NULL)");
    noted.push_back(writes->generation.load());
    c.execute("DELETE FROM t WHERE id = (SELECT MIN(id) FROM t)");
    noted.push_back(writes->generation.load());
    return noted;
  };
  std::vector<std::uint64_t> earlier;
  {
    auto a = open_db(dir);
    earlier = noted_around_writes(a);
  }  // the file's last holder is gone: its counts with it
  for (int reopened = 0; reopened < 2; ++reopened) {
    auto b = Connection::open(dir.file("t.db"), {});
    ASSERT_EQ(b.file_identity(), stat_existing_file(dir.file("t.db"))->identity);
    const auto noted = noted_around_writes(b);
    ASSERT_EQ(noted.size(), 3u);
    for (const auto g : noted)
      EXPECT_EQ(std::count(earlier.begin(), earlier.end(), g), 0) << "generation " << g << " met again";
    earlier.insert(earlier.end(), noted.begin(), noted.end());
  }
}

TEST(Sqlite, ExecRunsEveryStatementOfABatch) {
  SqliteTestDir dir;
  auto conn = open_db(dir);
  conn.exec("INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (2);\n -- done\n");
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 2);
}

}  // namespace
}  // namespace vq::sqlite
