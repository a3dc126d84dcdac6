// Outcomes of the data-root copy and the session consolidation on small directories built here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "infra/migration/consolidate.hpp"
#include "infra/migration/copy_migrations.hpp"
#include "infra/migration/v2_steps.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using test::write_text;

class HomeGuard {
 public:
  explicit HomeGuard(const fs::path& home) : saved_(::getenv("HOME") ? ::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

sqlite::Connection session_db(const fs::path& p) {
  fs::create_directories(p.parent_path());
  auto db = sqlite::Connection::open(p.string(), sqlite::OpenFlags{.create = true});
  init_legacy_session_schema(db);
  return db;
}

void legacy_session(const fs::path& d, const std::string& id, const std::optional<std::string>& owner) {
  auto db = session_db(d / "sessions" / id / "session.sqlite");
  db.execute("INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms) VALUES (?1, ?2, 't', 1, 1)",
             id, owner);
  db.execute(
      "INSERT INTO messages (id, session_id, role, content, metadata_json, created_at_unix_ms) "
      "VALUES (?1, ?2, 'user', 'x', '{\"toolDiagnostics\":[{\"toolName\":\"@velquine/shell.run\"}]}', 1)",
      id + "-m", id);
}

TEST(DataRootCopy, WhenItDoesNothingAndWhenItRefuses) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to HOME
    std::string target;              // relative to HOME
    std::string error;               // empty: not applicable
  };
  const Case cases[] = {
      {"no legacy root", {}, ".velquine", ""},
      {"custom root", {".dremvorn/a"}, "custom", ""},
      {"custom root with both databases", {"custom/dremvorn.db", "custom/velquine.db"}, "custom", ""},
      {"custom root with only the legacy database", {"custom/dremvorn.db"}, "custom",
       "custom root contains a legacy database; explicit offline migration is required, refusing an empty replacement"},
      {"both roots, no marker", {".dremvorn/a", ".velquine/b"}, ".velquine",
       "both data roots exist without a valid completion marker; neither was changed"},
      {"sit root, marker of another source", {".dremvorn-sit/a", ".velquine-sit/.velquine-data-migration-v1.json"},
       ".velquine-sit", "both data roots exist without a valid completion marker; neither was changed"},
  };
  for (const auto& c : cases) {
    test::ScratchDir home;
    HomeGuard guard(home.path());
    for (const auto& f : c.files) write_text(home / f, f.ends_with(".json") ? "{}" : "x");
    try {
      const DataRootOutcome out = migrate_legacy_data_root(home / c.target);
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_FALSE(out.migrated_now) << c.name;
      EXPECT_FALSE(out.marker_path) << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "VELQUINE_DATA_MIGRATION: " + c.error) << c.name;
    }
  }
}

TEST(Consolidation, OwnersFromTeamsDocumentsAndDatabases) {
  test::ScratchDir dir;
  const fs::path d = dir.path();
  for (const char* agent : {"agt_a", "agt_b"}) write_text(d / "agents" / agent / "agent.json", R"({"name":"x"})");
  write_text(d / "teams/team_t/team.json", R"({"members":[{"id":"mbr_1","agentId":"agt_b"},{"id":"mbr_2","agentId":"nope"}]})");
  write_text(d / "teams/team_t/active_sessions.json",
             R"({"lead:agt_a:x":"s_piece","room:mbr_1":{"sessionId":"s_member"},"mbr_2":"s_unknown"})");
  legacy_session(d, "s_piece", std::nullopt);
  legacy_session(d, "s_member", std::nullopt);
  legacy_session(d, "s_unknown", std::nullopt);  // no owner anywhere: stays
  legacy_session(d, "s_owned", "agt_b");
  legacy_session(d, "s_assistant", "__assistant__");

  std::uint64_t moved = 0;
  consolidate_session_databases(d, moved);
  EXPECT_EQ(moved, 4u);
  auto a = sqlite::Connection::open((d / "agents/agt_a/session.db").string(), sqlite::OpenFlags{});
  auto b = sqlite::Connection::open((d / "agents/agt_b/session.db").string(), sqlite::OpenFlags{});
  EXPECT_EQ(a.query_value<std::string>("SELECT group_concat(v) FROM (SELECT id || '=' || project_id AS v FROM sessions ORDER BY id)"),
            "s_assistant=__assistant__,s_piece=agt_a");
  EXPECT_EQ(b.query_value<std::string>("SELECT group_concat(v) FROM (SELECT id || '=' || project_id AS v FROM sessions ORDER BY id)"),
            "s_member=agt_b,s_owned=agt_b");
  for (auto* db : {&a, &b})
    EXPECT_EQ(db->query_value<std::int64_t>("SELECT count(*) FROM messages WHERE metadata_json LIKE '%@velquine.core:shell.run%'"), 2);
  EXPECT_TRUE(fs::exists(d / "sessions/s_unknown/session.sqlite"));
  EXPECT_FALSE(fs::exists(d / "sessions/s_piece"));

  // A data directory without agents is left alone.
  test::ScratchDir bare;
  legacy_session(bare.path(), "s1", "agt_a");
  consolidate_session_databases(bare.path(), moved);
  EXPECT_TRUE(fs::exists(bare / "sessions/s1/session.sqlite"));
  EXPECT_FALSE(fs::exists(bare / "agents"));
}

TEST(Consolidation, ACentralDatabaseIsReadOnceAndThenSetAside) {
  test::ScratchDir dir;
  const fs::path d = dir.path();
  write_text(d / "agents/agt_a/agent.json", "{}");
  {
    auto central = session_db(d / "core/session.db");
    for (const auto& [id, owner] : {std::pair{"c1", "agt_a"}, std::pair{"c2", "someone_else"}})
      central.execute("INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms) VALUES (?1, ?2, 't', 1, 1)",
                      id, owner);
  }
  std::uint64_t moved = 0;
  consolidate_session_databases(d, moved);
  EXPECT_EQ(moved, 1u);
  EXPECT_FALSE(fs::exists(d / "core/session.db"));
  EXPECT_TRUE(fs::exists(d / "legacy/core/session.db"));  // c2 has no agent: kept, out of the way
  // A user's later edit is not overwritten by a second pass over old data.
  auto a = sqlite::Connection::open((d / "agents/agt_a/session.db").string(), sqlite::OpenFlags{});
  a.execute("UPDATE sessions SET title = 'renamed' WHERE id = 'c1'");
  consolidate_session_databases(d, moved);
  EXPECT_EQ(a.query_value<std::string>("SELECT title FROM sessions WHERE id = 'c1'"), "renamed");
}

// Makes a file immutable (so not even root can remove it) until the guard ends.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path p) : path_(std::move(p)) {}
  ~ImmutableFile() {
    if (set_) change(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool set() { return set_ = change(true); }

 private:
  bool change(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  fs::path path_;
  bool set_ = false;
};

TEST(TeamMigration, ChannelsThatCannotBeMigratedKeepTheirFile) {
  test::ScratchDir dir;
  const fs::path team = dir / "teams/team_t";
  write_text(team / "team.json", "{}");
  write_text(team / "channels.json", R"({"channels":[{"id":"s1","kind":"schedule","inboundTopic":"every day"},
                                                     {"id":"s2","kind":"schedule","inboundTopic":"daily:09:00"},
                                                     {"id":"c1","enabled":false}]})");
  write_text(team / "proposals.json", "[1]");
  EXPECT_TRUE(v2::migrate_team(dir.path(), team, "team_t"));
  EXPECT_TRUE(fs::exists(team / "channels.json"));
  EXPECT_FALSE(fs::exists(team / "proposals.json"));
  EXPECT_EQ(test::read_text(dir / "legacy/teams/team_t/proposals.json"), "[1]");
  auto db = sqlite::Connection::open((team / "team.db").string(), sqlite::OpenFlags{});
  EXPECT_EQ(db.query_value<std::string>("SELECT group_concat(id || '=' || schedule_expr) FROM team_schedules"),
            "s2=schedule:daily:09:00");
  EXPECT_EQ(db.query_value<std::string>("SELECT capabilities_json || enabled FROM team_connectors WHERE id = 'c1'"),
            R"(["ingress"]0)");
}

// A broken legacy record is skipped and its file kept; the rest of the team still moves and the
// migration (and so start-up) goes on. A message log that cannot be read ends the team's
// migration with its error instead (the driver skips the team, which keeps its files).
TEST(TeamMigration, BrokenRecordsAreSkippedAndAnUnreadableLogEndsTheTeam) {
  struct Case {
    std::string label;
    std::string file;     // relative to the team folder
    std::string text;     // "" makes it a folder, which cannot be read as a file
    std::string kept;     // what stays behind
    std::string failure;  // the team's migration ends with this error ("" : it goes through)
    bool pinned = false;  // the file is made immutable, so it cannot be removed
  };
  const std::vector<Case> cases = {
      {"a channel whose enabled is a string", "channels.json", R"([{"id":"c1","enabled":"yes"}])", "channels.json", ""},
      {"a repeated key in a message line", "channel_messages/c0.jsonl", "{\"id\":\"e1\",\"id\":\"e2\"}\n{\"id\":\"e3\"}",
       "channel_messages", ""},
      {"a message log that is not a file", "channel_messages/c0.jsonl", "", "channels.json",
       "failed to read {team}/channel_messages/c0.jsonl: Is a directory (os error 21)"},
      {"a fractional session time", "team_sessions.json", R"([{"sessionId":"s1","createdAtUnixMs":1.5}])",
       "team_sessions.json", ""},
      {"a blank session index that cannot be removed", "team_sessions.json", " \n", "team_sessions.json",
       "failed to remove {team}/team_sessions.json: Operation not permitted (os error 1)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDir dir;
    const fs::path team = dir / "teams/team_t";
    write_text(team / "team.json", "{}");
    if (c.file != "channels.json") write_text(team / "channels.json", R"([{"id":"c0"}])");
    if (c.text.empty()) {
      fs::create_directories(team / c.file);
    } else {
      write_text(team / c.file, c.text);
    }
    ImmutableFile pin(c.pinned ? team / c.file : fs::path());
    if (c.pinned && !pin.set()) {
      ADD_FAILURE() << "this file system cannot make a file immutable";
      continue;
    }
    if (c.failure.empty()) {
      EXPECT_TRUE(v2::migrate_team(dir.path(), team, "team_t"));
    } else {
      std::string error;
      try {
        v2::migrate_team(dir.path(), team, "team_t");
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::string want = c.failure;
      want.replace(want.find("{team}"), 6, team.string());
      EXPECT_EQ(error, want);
      EXPECT_TRUE(fs::exists(team / c.file));
    }
    EXPECT_TRUE(fs::exists(team / c.kept));
    auto db = sqlite::Connection::open((team / "team.db").string(), sqlite::OpenFlags{});
    if (c.file != "channels.json") {
      EXPECT_EQ(db.query_value<std::int64_t>("SELECT count(*) FROM team_connectors WHERE id = 'c0'"), 1);
    }
    if (c.text.find("e3") != std::string::npos) {
      EXPECT_EQ(db.query_value<std::string>("SELECT group_concat(id) FROM connector_events"), "e3");
    }
  }
}

// A folder the legacy extension steps cannot make ends the migration with the system's
// message alone.
TEST(ExtensionMigration, AFolderThatCannotBeMadeEndsWithTheSystemsMessage) {
  struct Row {
    const char* step;
    std::function<void(const fs::path&)> prepare, run;
  };
  const Row rows[] = {
      {"extension configurations",
       [](const fs::path& d) { write_text(d / "extension_configs" / "scope" / "conf" / "config.json", "{}"); },
       [](const fs::path& d) { v2::move_legacy_extension_configs(d); }},
      {"messenger robots", [](const fs::path& d) { write_text(d / "vu-robots.json", "[]"); },
       [](const fs::path& d) { v2::move_messenger_robots(d); }},
  };
  for (const auto& row : rows) {
    test::ScratchDir dir;
    row.prepare(dir.path());
    write_text(dir.path() / "plugin", "a file where the plugin folder belongs");
    try {
      row.run(dir.path());
      ADD_FAILURE() << row.step << " passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Not a directory (os error 20)") << row.step;
    }
  }
}

// Inside a scope folder a package's version is its greatest digit-named entry, file or folder;
// a package whose id is no safe path component stays where it was.
TEST(ExtensionMigration, ScopePackagesTakeTheirGreatestVersionEntry) {
  test::ScratchDir dir;
  const fs::path d = dir.path();
  write_text(d / "extensions/@acme/tools/1.0.0/manifest.json", "{}");
  write_text(d / "extensions/@acme/tools/2.0.0", "a packed version");
  write_text(d / "extensions/@acme/a..b/manifest.json", R"({"id":"@acme.a..b"})");
  LayoutMigrationSummary summary;
  v2::move_legacy_extension_packages(d, summary);
  EXPECT_EQ(summary.extensions, 1u);
  EXPECT_EQ(test::read_text(d / "plugin/files/@acme.tools"), "a packed version");
  EXPECT_FALSE(fs::exists(d / "plugin/files/@acme.a..b"));
  EXPECT_TRUE(fs::exists(d / "extensions/@acme/a..b/manifest.json"));
  EXPECT_TRUE(fs::exists(d / "extensions/@acme/tools/1.0.0/manifest.json"));
}

// A proposals file the reader refuses ends the migration with the reader's words.
TEST(ExtensionMigration, ProposalsThatCannotBeReadSayWhy) {
  const struct {
    const char* text;
    const char* error;
  } rows[] = {{"{\"a\":1}", "invalid type: map, expected a sequence at line 1 column 0"},
              {"[1,", "EOF while parsing a value at line 1 column 3"}};
  for (const auto& row : rows) {
    test::ScratchDir dir;
    write_text(dir / "capability_proposals.json", row.text);
    try {
      v2::merge_capability_proposals(dir.path());
      ADD_FAILURE() << row.text << " passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed to parse " + (dir / "capability_proposals.json").string() + ": " + row.error);
    }
    EXPECT_EQ(test::read_text(dir / "capability_proposals.json"), row.text);
    EXPECT_FALSE(fs::exists(dir / "core/capability_proposals.json"));
  }
}

}  // namespace
}  // namespace vq::migration
