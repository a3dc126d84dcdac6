#include "infra/sqlite_session_repository/gc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_test_dir.hpp"

namespace vq::session {
namespace {

using nlohmann::json;
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(SlimRetiredMetadata, KeepsOnlyTheIdentifyingParts) {
  // Compact JSON, every key (kept or added) in byte order.
  auto expect_slim = [&](const std::string& input, json kept) {
    kept["originalBytes"] = input.size();
    kept["pruned"] = true;
    kept["prunedAtUnixMs"] = kNow;
    EXPECT_EQ(slim_retired_metadata(input, kNow), kept.dump()) << input;
  };
  expect_slim("not json", json::object());
  expect_slim("[1,2]", json::object());
  expect_slim(R"("text")", json::object());
  EXPECT_EQ(slim_retired_metadata("{}", kNow), R"({"originalBytes":2,"pruned":true,"prunedAtUnixMs":1700000000000})");
  expect_slim(R"({"big":"xxxx","kind":"tool","turnId":7,"toolName":{"a":[1]},"tool_name":null})",
              {{"kind", "tool"}, {"turnId", "7"}, {"toolName", R"({"a":[1]})"}, {"tool_name", "null"}});
  expect_slim(R"({"summary":")" + std::string(600, 'e') + R"("})", {{"summary", std::string(512, 'e')}});
  // Characters, not bytes: of 600 two-byte characters 512 stay.
  std::string accents, kept_accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  for (int i = 0; i < 512; ++i) kept_accents += "é";
  expect_slim(R"({"compaction_id":")" + accents + R"("})", {{"compaction_id", kept_accents}});
  expect_slim(R"({"attachmentIds":[1,null],"attachments":[]})", json::object());
  expect_slim(R"({"attachmentIds":[1,"att_a",{},"att_b"]})", {{"attachmentIds", {"att_a", "att_b"}}});
  expect_slim(
      R"({"attachments":[{"id":"att_a","size":3,"name":7},"x",{"size":1},{"mimeType":"image/png","type":"img"}]})",
      {{"attachments", {{{"id", "att_a"}}, {{"mimeType", "image/png"}, {"type", "img"}}}}});
}

TEST(SlimRetiredMetadata, ListsStopAtSixtyFour) {
  json ids = json::array(), entries = json::array();
  for (int i = 0; i < 70; ++i) {
    ids.push_back(i % 2 ? json("att_" + std::to_string(i)) : json(i));  // non-strings do not count
    entries.push_back({{"id", "att_" + std::to_string(i)}, {"name", std::string(300, 'n')}});
  }
  const auto slim = json::parse(slim_retired_metadata(json{{"attachmentIds", ids}, {"attachments", entries}}.dump(), kNow));
  EXPECT_EQ(slim["attachmentIds"].size(), 35u);
  ASSERT_EQ(slim["attachments"].size(), 64u);
  EXPECT_EQ(slim["attachments"][0]["name"].get<std::string>().size(), 256u);
}

TEST(FreeSpace, WorthVacuumAboveTwentyPercentOrTenMebibytes) {
  struct Case {
    FreeSpace space;
    bool worth;
  };
  const std::vector<Case> cases{
      {{0, 0, 4096}, false},        {{20, 100, 4096}, false},         {{21, 100, 4096}, true},
      {{2560, 100000, 4096}, false}, {{2561, 100000, 4096}, true},    {{1, 0, 0}, true},
      {{UINT64_MAX, UINT64_MAX, 4096}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.space.worth_vacuum(), c.worth) << c.space.free_pages << "/" << c.space.page_count;
  EXPECT_EQ((FreeSpace{UINT64_MAX, 0, 2}.free_bytes()), UINT64_MAX);
}

class GcDatabaseTest : public ::testing::Test {
 protected:
  vq::testing::SqliteTestDir dir;
  std::string db = dir.file("agt/session.db");
  sqlite::PooledConnection conn = open_session_db_connection(db);

  void add_session(const std::string& id, std::int64_t updated) {
    conn->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES (?1, 't', 0, ?2)", id,
                  updated);
    conn->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES (?1, ?2, 'completed', 0)",
                  id + "-t", id);
    conn->execute("INSERT INTO messages (id, session_id, turn_id, role, content, created_at_unix_ms) "
                  "VALUES (?1, ?2, ?3, 'user', 'c', 0)",
                  id + "-m", id, id + "-t");
  }
  std::int64_t count(const std::string& table, const std::string& id) {
    return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE " +
                                               (table == "sessions" ? "id" : "session_id") + " = ?1",
                                           id);
  }
};

TEST_F(GcDatabaseTest, PurgeRechecksTheSessionUnderTheWriteLock) {
  add_session("ses-idle", 10);
  add_session("ses-touched", 10);
  add_session("ses-started", 10);
  conn->execute("UPDATE sessions SET updated_at_unix_ms = 11 WHERE id = 'ses-touched'");
  conn->execute("UPDATE turns SET status = 'running' WHERE session_id = 'ses-started'");

  EXPECT_EQ(purge_idle_session(*conn, "ses-idle", 10), 1u);
  EXPECT_EQ(purge_idle_session(*conn, "ses-touched", 10), 0u);
  EXPECT_EQ(purge_idle_session(*conn, "ses-started", 10), 0u);
  EXPECT_EQ(purge_idle_session(*conn, "ses-missing", 10), 0u);
  for (const char* table : {"sessions", "turns", "messages"}) {
    EXPECT_EQ(count(table, "ses-idle"), 0) << table;
    EXPECT_EQ(count(table, "ses-touched"), 1) << table;
    EXPECT_EQ(count(table, "ses-started"), 1) << table;
  }
}

TEST_F(GcDatabaseTest, StatisticsCountWorkInFlight) {
  add_session("ses-a", 5);
  conn->execute("UPDATE sessions SET role = 'reflection', team_id = 'team_x', archived = 1, "
                "reflection_completed_at_unix_ms = 9, session_status = 'idle' WHERE id = 'ses-a'");
  conn->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES ('t2', 'ses-a', 'starting', 0)");
  for (const char* status : {"pending", "delivering", "consumed"}) {
    conn->execute("INSERT INTO session_queue (queue_item_id, session_id, content, status, position, created_at_unix_ms) "
                  "VALUES (?1, 'ses-a', 'x', ?1, 0, 0)",
                  std::string(status));
  }
  const auto rows = read_gc_session_stats(*conn, db);
  ASSERT_EQ(rows.size(), 1u);
  const auto& s = rows[0];
  EXPECT_EQ(s.role, "reflection");
  EXPECT_EQ(s.team_id, "team_x");
  EXPECT_TRUE(s.archived);
  EXPECT_EQ(s.updated_at_unix_ms, 5);
  EXPECT_EQ(s.reflection_completed_at_unix_ms, 9);
  EXPECT_EQ(s.turns, 2u);
  EXPECT_EQ(s.messages, 1u);
  EXPECT_EQ(s.busy.queued_items, 2u);
  EXPECT_EQ(s.busy.running_turns, 1u);
  EXPECT_EQ(s.busy.session_status, "idle");
}

TEST_F(GcDatabaseTest, AttachmentScanSkipsMissingTablesAndColumns) {
  conn->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('s', 't', 0, 0)");
  conn->execute("INSERT INTO messages (id, session_id, role, content, metadata_json, created_at_unix_ms) "
                "VALUES ('m1', 's', 'user', 'has att_1', NULL, 0), ('m2', 's', 'user', 'plain attx', '{\"a\":\"att_2\"}', 0),"
                " ('m3', 's', 'user', 'nothing', '{}', 0)");
  conn->exec("DROP TABLE session_queue");
  std::vector<std::string> texts;
  scan_session_db_attachment_texts(db, [&](std::string_view t) { texts.emplace_back(t); });
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"has att_1", "{\"a\":\"att_2\"}"}));

  EXPECT_THROW(scan_session_db_attachment_texts(dir.file("none/session.db"), [](std::string_view) {}), vq::Error);
}

TEST(TeamDb, OpenNeverCreatesAndTableCheckNeverFails) {
  vq::testing::SqliteTestDir dir;
  const std::string path = dir.file("teams/team_x/team.db");
  for (bool read_only : {true, false}) {
    try {
      open_team_db(path, read_only);
      ADD_FAILURE() << "opened a missing team database";
    } catch (const vq::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("failed to open team database " + path + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto conn = sqlite::acquire_sqlite_pool_connection(path, true);
  conn->exec("CREATE TABLE team_sessions (session_id TEXT, role TEXT)");
  EXPECT_TRUE(team_db_has_table(*conn, "team_sessions"));
  EXPECT_FALSE(team_db_has_table(*conn, "connector_events"));
}

}  // namespace
}  // namespace vq::session
