#include "infra/sqlite_session_repository/session_db_routing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_test_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using vq::testing::SqliteTestDir;
using vq::testing::write_file;

void add_session(const std::string& db, const std::string& id) {
  open_session_db_connection(db)->execute(
      "INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES (?1, 't', 1, 1)", id);
}

TEST(SessionDbRouting, OwnerIds) {
  struct Case {
    const char* id;
    bool valid;
  };
  for (auto c : {Case{"agt_default", true}, Case{"", false}, Case{".", false}, Case{"..", false},
                 Case{"/agt", false}, Case{"a/b", false}, Case{"a\\b", false}, Case{"ses-1", true}}) {
    EXPECT_EQ(is_valid_owner_id(c.id), c.valid) << c.id;
  }
}

TEST(SessionDbRouting, DefaultAgentPlacement) {
  SqliteTestDir dir;
  SessionDbLocation loc{dir.path(), std::nullopt};
  const auto agents = fs::path(dir.path()) / "agents";
  // Nothing there: agt_default is created.
  EXPECT_EQ(ensure_default_agent(loc, std::nullopt), agent_session_db_path(dir.path(), "agt_default"));
  EXPECT_TRUE(fs::is_directory(agents / "agt_default"));
  EXPECT_FALSE(fs::exists(agents / "agt_default" / "session.db"));
  // A usable project id (trimmed); "agt_" ids need no folder yet.
  EXPECT_EQ(ensure_default_agent(loc, std::string_view(" agt_new ")), agent_session_db_path(dir.path(), "agt_new"));
  EXPECT_TRUE(fs::is_directory(agents / "agt_new"));
  // Assistant by name wins over the first candidate, in either order.
  write_file((agents / "agt_a" / "agent.json").string(), R"({"name":"Alice"})");
  write_file((agents / "agt_b" / "agent.json").string(), R"({"name":"助理"})");
  EXPECT_EQ(ensure_default_agent(loc, std::string_view("../x")), agent_session_db_path(dir.path(), "agt_b"));
  write_file((agents / "agt_b" / "agent.json").string(), R"({"name":"Bob"})");
  EXPECT_EQ(ensure_default_agent(loc, std::nullopt), agent_session_db_path(dir.path(), "agt_a"));
  // A non-"agt_" id names an agent only when its folder holds agent.json.
  EXPECT_EQ(ensure_default_agent(loc, std::string_view("custom")), agent_session_db_path(dir.path(), "agt_a"));
  write_file((agents / "custom" / "agent.json").string(), "{}");
  EXPECT_EQ(ensure_default_agent(loc, std::string_view("custom")), agent_session_db_path(dir.path(), "custom"));
  // Pinned wins.
  SessionDbLocation pinned{dir.path(), dir.file("pinned.db")};
  EXPECT_EQ(ensure_default_agent(pinned, std::string_view("agt_a")), dir.file("pinned.db"));
}

TEST(SessionDbRouting, LocateScansCandidatesAndRemembers) {
  SqliteTestDir dir;
  SessionDbLocation loc{dir.path(), std::nullopt};
  const auto broken = agent_session_db_path(dir.path(), "agt_a");
  const auto no_table = agent_session_db_path(dir.path(), "agt_b");
  const auto good = agent_session_db_path(dir.path(), "agt_c");
  write_file(broken, std::string(100, 'x'));
  {
    fs::create_directories(fs::path(no_table).parent_path());
    auto c = sqlite::Connection::open(no_table, {.create = true});
    c.exec("CREATE TABLE other (a);");
  }
  add_session(good, "ses-1");
  EXPECT_EQ(candidate_session_dbs(loc), (std::vector<std::string>{broken, no_table, good}));

  EXPECT_EQ(locate_session_db(loc, "ses-1"), good) << "the broken first candidate is not reported";
  EXPECT_EQ(sqlite::lookup_sqlite_fact(no_table, kHasSessionsTableFact), std::nullopt);
  EXPECT_EQ(cached_session_db(loc, "ses-1", true), good);

  try {
    locate_session_db(loc, "ses-none");
    FAIL() << "expected the open failure";
  } catch (const vq::Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to look up session ses-none in " + broken +
                                         ": sqlite database is corrupted or truncated (100 bytes): " + broken);
  }
  fs::remove(broken);
  EXPECT_EQ(locate_session_db(loc, "ses-none"), std::nullopt);

  // The remembered answer is used until forgotten.
  open_session_db_connection(good)->execute("DELETE FROM sessions WHERE id = 'ses-1'");
  EXPECT_EQ(locate_session_db(loc, "ses-1"), good);
  forget_session_db(loc, "ses-1");
  EXPECT_EQ(locate_session_db(loc, "ses-1"), std::nullopt);
}

TEST(SessionDbRouting, PinnedStoreNeverTouchesAgentsOrCache) {
  SqliteTestDir dir;
  const auto pinned_db = dir.file("pinned.db");
  SessionDbLocation pinned{dir.path(), pinned_db};
  add_session(agent_session_db_path(dir.path(), "agt_a"), "ses-x");
  add_session(pinned_db, "ses-p");
  EXPECT_EQ(candidate_session_dbs(pinned), std::vector<std::string>{pinned_db});
  EXPECT_EQ(locate_session_db(pinned, "ses-x"), std::nullopt);
  EXPECT_EQ(locate_session_db(pinned, "ses-p"), pinned_db);
  SessionDbLocation open{dir.path(), std::nullopt};
  EXPECT_EQ(cached_session_db(open, "ses-p", false), std::nullopt);
  EXPECT_EQ(resolve_session_db_path(pinned, "anything"), pinned_db);
}

TEST(SessionDbRouting, ResolveFallsBackToRememberedThenDefault) {
  SqliteTestDir dir;
  SessionDbLocation loc{dir.path(), std::nullopt};
  const auto placed = agent_session_db_path(dir.path(), "agt_q");
  add_session(placed, "ses-other");
  remember_session_db(dir.path(), "ses-queued", placed, false);
  EXPECT_EQ(resolve_session_db_path(loc, "ses-queued"), placed);
  EXPECT_EQ(resolve_session_db_path(loc, "ses-unknown"), agent_session_db_path(dir.path(), "agt_default"));
  // An "agt_" key names its own database only when that agent exists: otherwise no folder is
  // made for it and the default agent's database is used.
  const auto agents = fs::path(dir.path()) / "agents";
  EXPECT_EQ(resolve_session_db_path(loc, "agt_zed"), agent_session_db_path(dir.path(), "agt_default"));
  EXPECT_FALSE(fs::exists(agents / "agt_zed"));
  fs::create_directories(agents / "agt_zed" / "agent.json");  // a folder by that name is no agent file
  EXPECT_EQ(resolve_session_db_path(loc, "agt_zed"), agent_session_db_path(dir.path(), "agt_default"));
  fs::remove_all(agents / "agt_zed");
  write_file(agents / "agt_zed" / "agent.json", "{}");
  EXPECT_EQ(resolve_session_db_path(loc, "agt_zed"), agent_session_db_path(dir.path(), "agt_zed"));
}

}  // namespace
}  // namespace vq::session
