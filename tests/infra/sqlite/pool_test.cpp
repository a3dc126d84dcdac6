#include "infra/sqlite/pool.hpp"

#include "infra/sqlite_test_dir.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace vq::sqlite {
namespace {

namespace fs = std::filesystem;
using vq::testing::SqliteTestDir;
using vq::testing::write_file;

class FakeClock : public PoolClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return mono_; }
  std::int64_t unix_ms_now() const override { return unix_ms_; }
  void advance(std::chrono::milliseconds d) {
    mono_ += d;
    unix_ms_ += d.count();
  }

 private:
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::int64_t unix_ms_ = 1'700'000'000'000;
};

using vq::test::error_of;

TEST(SqlitePool, PathsResolveThroughLinksAndAPathNotYetResolvableIsResolvedOnceItIs) {
  SqliteTestDir dir;
  const fs::path real = fs::canonical(dir.path()) / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, fs::path(dir.path()) / "link");
  const std::string through_link = dir.file("link/a.db");
  for (int read = 0; read < 2; ++read) EXPECT_EQ(normalize_db_path(through_link), (real / "a.db").string()) << read;

  // A missing folder leaves the path as given, and is not remembered so: once it exists the
  // path resolves.
  const std::string later = dir.file("link/later/b.db");
  EXPECT_EQ(normalize_db_path(later), later);
  fs::create_directories(real / "later");
  EXPECT_EQ(normalize_db_path(later), (real / "later" / "b.db").string());
}

TEST(SqlitePool, FileSizeChecks) {
  SqliteTestDir dir;
  struct Case {
    std::size_t size;
    bool refused;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{511, true}, Case{512, false}}) {
    SqlitePoolRegistry registry;
    const auto path = dir.file("size" + std::to_string(c.size) + ".db");
    write_file(path, std::string(c.size, '\0'));
    const auto norm = normalize_db_path(path);
    const auto truncated = "sqlite database is corrupted or truncated (" + std::to_string(c.size) + " bytes): " + norm;
    for (bool read_only : {false, true}) {
      auto err = error_of([&] {
        if (read_only)
          registry.open_readonly(path);
        else
          registry.acquire(path, false);
      });
      if (c.refused)
        EXPECT_EQ(err, truncated) << c.size;
      else
        EXPECT_EQ(err.find("corrupted or truncated"), std::string::npos) << c.size << ": " << err;
    }
  }
}

TEST(SqlitePool, MissingFile) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("missing.db");
  const auto expected = "sqlite database does not exist: " + normalize_db_path(path);
  EXPECT_EQ(error_of([&] { registry.open_readonly(path); }), expected);
  EXPECT_EQ(error_of([&] { registry.acquire(path, false); }), expected);
  EXPECT_FALSE(fs::exists(path));
  // With create the parent folders and the file are made.
  const auto nested = dir.file("a/b/new.db");
  registry.acquire(nested, true)->exec("CREATE TABLE x (a);");
  EXPECT_TRUE(fs::exists(nested));
  // A parent that cannot be made: the system's message.
  write_file(dir.file("plain"), "x");
  EXPECT_EQ(error_of([&] { registry.acquire(dir.file("plain/sub/new.db"), true); }),
            "failed to create directory " + dir.file("plain/sub") + ": Not a directory (os error 20)");
}

TEST(SqlitePool, FullReadWritePoolTimesOutWithBusy) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry({.checkout_timeout = std::chrono::milliseconds(0), .clock = nullptr});
  const auto path = dir.file("busy.db");
  auto a = registry.acquire(path, true);
  auto b = registry.acquire(path, true);
  EXPECT_EQ(error_of([&] { registry.acquire(path, true); }),
            "[BUSY] sqlite pool timeout waiting for " + normalize_db_path(path) + " (ReadWrite)");
  // The read-only pool of the same file is separate: four at once, the fifth waits.
  std::vector<PooledConnection> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(registry.open_readonly(path));
  EXPECT_EQ(error_of([&] { registry.open_readonly(path); }),
            "[BUSY] sqlite pool timeout waiting for " + normalize_db_path(path) + " (ReadOnly)");
  EXPECT_NE(error_of([&] { readers[0]->exec("CREATE TABLE t (a);"); }).find("readonly"), std::string::npos);
}

TEST(SqlitePool, WaiterGetsTheReturnedConnection) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry({.checkout_timeout = std::chrono::seconds(30), .clock = nullptr});
  const auto path = dir.file("wait.db");
  auto a = std::make_optional(registry.acquire(path, true));
  auto b = registry.acquire(path, true);
  auto waiter = std::async(std::launch::async,
                           [&] { return registry.acquire(path, true)->query_value<std::int64_t>("SELECT 1"); });
  a.reset();
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(registry.stats().misses, 2u);  // the waiter reused the returned connection
}

TEST(SqlitePool, FailedOpenGivesItsSlotBack) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry({.checkout_timeout = std::chrono::milliseconds(0), .clock = nullptr});
  // A directory passes the size check but cannot be opened as a database.
  const auto path = dir.file("folder.db");
  fs::create_directories(path);
  for (int i = 0; i < 3; ++i) {
    auto err = error_of([&] { registry.acquire(path, false); });
    EXPECT_TRUE(err.starts_with("failed to open sqlite db " + normalize_db_path(path) + ": ") ||
                err.starts_with("failed to configure read-write sqlite db"))
        << err;
  }
}

TEST(SqlitePool, IdleConnectionsCloseAfter120Seconds) {
  SqliteTestDir dir;
  auto clock = std::make_shared<FakeClock>();
  SqlitePoolRegistry registry({.clock = clock});
  const auto path = dir.file("idle.db");
  registry.acquire(path, true);  // opened and returned
  ASSERT_EQ(registry.stats().misses, 1u);
  clock->advance(std::chrono::seconds(119));
  registry.acquire(path, true);  // reused, returned again now
  EXPECT_EQ(registry.stats().hits, 1u);
  EXPECT_EQ(registry.stats().misses, 1u);
  clock->advance(std::chrono::seconds(120));
  registry.acquire(path, true);  // stale: closed, a new one opened
  EXPECT_EQ(registry.stats().hits, 1u);
  EXPECT_EQ(registry.stats().misses, 2u);
}

TEST(SqlitePool, IdleConnectionsLetGoOfTheirCachedPagesAndServeOn) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("cache.db");
  const auto cache_used = [](const PooledConnection& c) {
    int current = 0, highest = 0;
    ::sqlite3_db_status(c->handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
  };
  std::optional<PooledConnection> idle = registry.acquire(path, true);
  (*idle)->exec("CREATE TABLE t (v TEXT)");
  for (int i = 0; i < 200; ++i) (*idle)->execute("INSERT INTO t (v) VALUES (?1)", std::string(2000, 'x'));
  PooledConnection borrowed = registry.acquire(path, true);
  EXPECT_EQ(borrowed->query_value<std::int64_t>("SELECT count(*) FROM t"), 200);
  const int filled = cache_used(*idle);
  const int borrowed_cache = cache_used(borrowed);
  ASSERT_GT(filled, 400 * 1024);
  ASSERT_GT(borrowed_cache, 400 * 1024);
  idle.reset();  // given back

  registry.release_idle_memory();
  EXPECT_EQ(cache_used(borrowed), borrowed_cache) << "a borrowed connection was touched";
  PooledConnection was_idle = registry.acquire(path, true);
  EXPECT_LT(cache_used(was_idle), filled / 4);
  EXPECT_EQ(was_idle->query_value<std::int64_t>("SELECT count(*) FROM t"), 200);
}

TEST(SqlitePool, At64PoolsIdleOnesThenTheLeastRecentlyUsedGo) {
  SqliteTestDir dir;
  auto clock = std::make_shared<FakeClock>();
  SqlitePoolRegistry registry({.clock = clock});
  std::vector<std::string> paths;
  for (int i = 0; i < 70; ++i) paths.push_back(dir.file("p" + std::to_string(i) + ".db"));
  for (int i = 0; i < 64; ++i) {
    if (i == 10) clock->advance(std::chrono::milliseconds(300001));
    registry.acquire(paths[i], true);
    clock->advance(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(registry.stats().active_pools, 64u);
  // Pools 0..9 were last used more than 300 s ago: all of them go, and only they.
  registry.acquire(paths[64], true);
  EXPECT_EQ(registry.stats().evictions, 10u);
  EXPECT_EQ(registry.stats().active_pools, 55u);

  // Fill up again with recent pools: now exactly the least recently used one goes.
  SqlitePoolRegistry lru({.clock = clock});
  for (int i = 0; i < 64; ++i) {
    lru.acquire(paths[i], true);
    clock->advance(std::chrono::milliseconds(10));
  }
  lru.acquire(paths[64], true);
  EXPECT_EQ(lru.stats().evictions, 1u);
  lru.acquire(paths[1], true);  // still registered
  EXPECT_EQ(lru.stats().evictions, 1u);
  lru.acquire(paths[0], true);  // was the one evicted: comes back, evicting another
  EXPECT_EQ(lru.stats().evictions, 2u);
  EXPECT_EQ(lru.stats().active_pools, 64u);
}

TEST(SqlitePool, ReplacedFileGetsNewPoolAndSchemaSetUpAgain) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("replaced.db");
  int setups = 0;
  auto setup = [&](Connection& c) {
    ++setups;
    c.exec("CREATE TABLE IF NOT EXISTS t (a TEXT); INSERT INTO t VALUES (hex(randomblob(400)));");
  };
  ensure_sqlite_schema(registry, path, "test_schema", setup);
  ensure_sqlite_schema(registry, path, "test_schema", setup);
  EXPECT_EQ(setups, 1);
  registry.record_fact(path, "has_t");
  EXPECT_EQ(registry.lookup_fact(path, "has_t"), true);
  const auto misses = registry.stats().misses;
  ensure_sqlite_schema(registry, path, "test_schema", setup);
  EXPECT_EQ(registry.stats().misses, misses) << "a marked file opens no connection";

  for (int round = 0; round < 3; ++round) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    // Recreated outside the pool; Linux usually hands out the freed inode number again.
    {
      auto c = Connection::open(path, {.create = true});
      c.exec("CREATE TABLE other (b); INSERT INTO other VALUES (hex(randomblob(600)));");
    }
    EXPECT_EQ(registry.lookup_fact(path, "has_t"), std::nullopt);
    const auto evictions = registry.stats().evictions;
    ensure_sqlite_schema(registry, path, "test_schema", setup);
    EXPECT_EQ(setups, 2 + round);
    EXPECT_EQ(registry.stats().evictions, evictions + 1) << "the old pool is closed";
    EXPECT_EQ(registry.acquire(path, false)->query_value<std::int64_t>("SELECT COUNT(*) FROM other"), 1);
  }
}

// A pool made while its file did not exist yet: its first connection creates the file, and a
// file deleted (and perhaps recreated) behind the pool's back must not be written through that
// connection any more, or the writes land in an unlinked file and are lost.
TEST(SqlitePool, AFileTheFirstConnectionCreatedIsNotServedAfterItWasReplaced) {
  SqliteTestDir dir;
  for (const bool recreated : {false, true}) {
    SqlitePoolRegistry registry;
    const auto path = dir.file(recreated ? "recreated.db" : "deleted.db");
    registry.acquire(path, true)->exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES (hex(randomblob(400)));");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    if (recreated) {
      auto c = Connection::open(path, {.create = true});
      c.exec("CREATE TABLE other (b); INSERT INTO other VALUES (hex(randomblob(600)));");
    }
    registry.acquire(path, true)->exec("CREATE TABLE IF NOT EXISTS t (a TEXT); INSERT INTO t VALUES ('new');");
    ASSERT_TRUE(fs::exists(path)) << recreated;
    auto check = Connection::open(path, {.read_only = true});
    EXPECT_EQ(check.query_value<std::int64_t>("SELECT COUNT(*) FROM t WHERE a = 'new'"), 1) << recreated;
    EXPECT_EQ(check.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 1) << recreated;
    if (recreated) {
      EXPECT_EQ(check.query_value<std::int64_t>("SELECT COUNT(*) FROM other"), 1);
    }
  }
}

TEST(SqlitePool, PathsNamingOneFileShareAPool) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("real.db");
  const auto link = dir.file("link.db");
  registry.acquire(path, true)->exec("CREATE TABLE t (a);");
  fs::create_symlink(path, link);
  const auto dotted = dir.path() + "/./real.db";
  auto a = registry.acquire(link, false);
  auto b = registry.acquire(dotted, false);
  EXPECT_EQ(a.path(), b.path());
  EXPECT_EQ(registry.stats().active_pools, 1u);
}

TEST(SqlitePool, ConnectionsComeConfigured) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("cfg.db");
  auto rw = registry.acquire(path, true);
  EXPECT_EQ(rw->query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(rw->query_value<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(rw->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(rw->query_value<std::int64_t>("PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(rw->busy_timeout(), 5000);
  rw->exec("CREATE TABLE t (a);");
  auto ro = registry.open_readonly(path);
  EXPECT_EQ(ro->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(ro->busy_timeout(), 5000);
}

TEST(SqlitePool, WriteGenerationCountsCommittedWrites) {
  SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("gen.db");
  registry.acquire(path, true)->exec("CREATE TABLE t (a);");
  const auto norm = normalize_db_path(path);
  const auto before = registry.write_generation(norm);
  registry.acquire(path, false)->execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(registry.write_generation(norm), before + 1);
  registry.open_readonly(path)->query_value<std::int64_t>("SELECT COUNT(*) FROM t");
  EXPECT_EQ(registry.write_generation(norm), before + 1);
}

}  // namespace
}  // namespace vq::sqlite

namespace vq::sqlite {
namespace {

TEST(SqlitePool, ConcurrentSchemaSetUpRunsOnce) {
  vq::testing::SqliteTestDir dir;
  SqlitePoolRegistry registry;
  const auto path = dir.file("concurrent.db");
  std::atomic<int> setups{0};
  auto setup = [&](Connection& c) {
    ++setups;
    c.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES (hex(randomblob(400)));");  // fails if run twice
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { ensure_sqlite_schema(registry, path, "concurrent_schema", setup); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(setups.load(), 1);
}

TEST(SqlitePool, ReuseIdleTakesOnlyAnOpenIdleConnectionOfASetUpFile) {
  SqliteTestDir dir;
  auto clock = std::make_shared<FakeClock>();
  SqlitePoolRegistry registry({.clock = clock});
  const auto path = dir.file("reuse.db");
  const auto setup = [](Connection& c) { c.exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)"); };
  EXPECT_FALSE(registry.reuse_idle(path, "s")) << "no file";
  registry.acquire(path, true)->exec("CREATE TABLE pad (x TEXT); INSERT INTO pad VALUES (zeroblob(600));");
  EXPECT_FALSE(registry.reuse_idle(path, "s")) << "schema never set up";
  ensure_sqlite_schema(registry, path, "s", setup);
  const auto misses = registry.stats().misses;
  {
    auto taken = registry.reuse_idle(path, "s");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(registry.reuse_idle(path, "s")) << "its only idle connection is taken";
    EXPECT_EQ((*taken)->query_value<std::int64_t>("SELECT count(*) FROM t"), 0);
  }
  EXPECT_TRUE(registry.reuse_idle(path, "s")) << "given back";
  EXPECT_FALSE(registry.reuse_idle(path, "other")) << "another schema";
  clock->advance(std::chrono::seconds(120));
  EXPECT_FALSE(registry.reuse_idle(path, "s")) << "idle too long";
  EXPECT_EQ(registry.stats().misses, misses) << "nothing was opened";
}

}  // namespace
}  // namespace vq::sqlite
