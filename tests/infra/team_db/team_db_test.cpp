#include "infra/team_db/team_db.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

using vq::sqlite::Connection;

namespace {

std::set<std::string> schema_objects(Connection& c, const char* type) {
  std::set<std::string> out;
  auto stmt = c.prepare("SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  stmt.bind(1, type);
  while (stmt.step()) out.insert(stmt.get<std::string>(0));
  return out;
}

Connection raw(const std::filesystem::path& p) {
  return Connection::open(p.string(), {.read_only = false, .create = true, .uri = false});
}

const std::set<std::string> kTables{"team_schedules", "schedule_runs", "team_connectors", "connector_events",
                                    "team_sessions"};
const std::set<std::string> kIndexes{"idx_schedule_runs_recent", "idx_schedule_runs_running",
                                     "idx_connector_events_recent", "idx_team_sessions_agent"};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(TeamDb, NewFileGetsTheWholeSchemaOnceAndLaterOpensSkipSetUp) {
  vq::test::ScratchDir dir;
  const auto path = dir / "teams" / "team_a" / "team.db";
  {
    auto conn = vq::team_db::open_team_automation_db(path.string());
    EXPECT_EQ(schema_objects(*conn, "table"), kTables);
    EXPECT_EQ(schema_objects(*conn, "index"), kIndexes);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode"), "wal");
  }
  {
    auto c = raw(path);
    c.exec("DROP TABLE team_sessions");
  }
  // Registered for this file: the second open runs no set-up, so the table stays gone.
  auto conn = vq::team_db::open_team_automation_db(path.string());
  EXPECT_EQ(schema_objects(*conn, "table").count("team_sessions"), 0u);
}

TEST(TeamDb, ExistingTablesAreKeptAndMissingIndexesOnlyComeWithMissingTables) {
  vq::test::ScratchDir dir;
  const auto full = dir / "full.db";
  {
    auto c = raw(full);
    c.exec(vq::team_db::automation_schema_sql());
    c.exec("DROP INDEX idx_team_sessions_agent");
  }
  {
    auto conn = vq::team_db::open_team_automation_db(full.string());
    EXPECT_EQ(schema_objects(*conn, "index").count("idx_team_sessions_agent"), 0u);
  }

  const auto partial = dir / "partial.db";
  {
    auto c = raw(partial);
    c.exec("PRAGMA journal_mode = WAL");
    c.exec(
        "CREATE TABLE team_schedules (id TEXT PRIMARY KEY NOT NULL, team_id TEXT NOT NULL, name TEXT NOT NULL,"
        " schedule_expr TEXT NOT NULL, timezone TEXT NOT NULL, prompt_template TEXT NOT NULL,"
        " enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), next_run_at_ms INTEGER,"
        " created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO team_schedules VALUES ('s1','team_a','n','daily 09:00','UTC','p',1,NULL,1,2);");
  }
  auto conn = vq::team_db::open_team_automation_db(partial.string());
  EXPECT_EQ(schema_objects(*conn, "table"), kTables);
  EXPECT_EQ(schema_objects(*conn, "index"), kIndexes);
  EXPECT_EQ(conn->query_value<std::string>("SELECT name FROM team_schedules WHERE id = 's1'"), "n");
}

TEST(TeamDb, WalIsRequired) {
  auto mem = Connection::open(":memory:", {.read_only = false, .create = true, .uri = false});
  EXPECT_EQ(error_of([&] { vq::team_db::prepare_team_automation_schema(mem); }),
            "failed to enable WAL for team database: journal mode is memory");
  EXPECT_EQ(schema_objects(mem, "table").size(), 0u);
}

TEST(TeamDb, KeysAndCascades) {
  vq::test::ScratchDir dir;
  auto conn = vq::team_db::open_team_automation_db((dir / "team.db").string());
  auto& c = *conn;
  c.exec(
      "INSERT INTO team_schedules VALUES ('s1','t','n','e','UTC','p',1,NULL,1,1);"
      "INSERT INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status, started_at_ms)"
      " VALUES ('r1','s1','t','scheduled:1','scheduled','running',1);"
      "INSERT INTO team_connectors VALUES ('c1','t','p',NULL,'n','[]','{}',1,1,1,1);"
      "INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind, summary,"
      " dedupe_key, created_at_ms) VALUES ('e1','c1','t','inbound','msg','user','s',NULL,1),"
      " ('e2','c1','t','inbound','msg','user','s',NULL,1), ('e3','c1','t','inbound','msg','user','s','k',1);");
  EXPECT_NE(error_of([&] {
              c.exec("INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind,"
                     " summary, dedupe_key, created_at_ms) VALUES ('e4','c1','t','inbound','m','u','s','k',1)");
            }).find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              c.exec("INSERT INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status,"
                     " started_at_ms) VALUES ('r2','s1','t','scheduled:1','manual','running',1)");
            }).find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              c.exec("INSERT INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status,"
                     " started_at_ms) VALUES ('r3','s1','t','x','manual','Running',1)");
            }).find("CHECK constraint failed"),
            std::string::npos);

  c.exec("DELETE FROM team_schedules; DELETE FROM team_connectors;");
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM schedule_runs"), 0);
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM connector_events"), 0);
}

TEST(TeamDb, ConcurrentFirstOpensAllSucceed) {
  vq::test::ScratchDir dir;
  const auto path = (dir / "team.db").string();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto conn = vq::team_db::open_team_automation_db(path);
      if (schema_objects(*conn, "table") == kTables) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}
