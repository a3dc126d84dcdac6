// The small rules the migrations stand on: stored tool ids, path folding and controlled paths,
// snapshots, newer-wins merges, the default agent, row copies and the layout detection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/migration/helpers.hpp"
#include "infra/migration/layout_migration.hpp"
#include "infra/migration/tool_ids.hpp"
#include "infra/migration/tree_copy.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::migration {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::read_text;
using test::write_text;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(StoredToolIds, CanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"  shell ", "@velquine.core:shell.run"},
      {"@velquine/core_shell.run", "@velquine.core:shell.run"},
      {"read_task", "@velquine.core:plan.get"},
      {"@velquine.core/write_task", "@velquine.core:plan.propose"},
      {"@velquine/media/video-generate", "@velquine.core:video.generate"},
      {"@acme/tools/x.run", "@acme.tools:x.run"},
      {"@acme/x.run", "@acme.core:x.run"},
      {"@acme.io/x.run", "@acme.io:x.run"},
      {"@a/b/c/d", "@velquine.core:a/b/c/d"},
      {"@a/b:c", "@a.b:c"},
      {"plain", "@velquine.core:plain"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_core_tool_id(in), out) << in;
}

TEST(StoredToolIds, RewriteInASessionDatabase) {
  auto db = sqlite::Connection::open(":memory:", sqlite::OpenFlags{.create = true});
  db.exec("CREATE TABLE messages (id TEXT PRIMARY KEY, metadata_json TEXT)");
  const std::pair<const char*, const char*> rows[] = {
      // the bulk replacement alone
      {R"({"toolDiagnostics":[{"toolName":"@velquine/shell.run"}]})", R"({"toolDiagnostics":[{"toolName":"@velquine.core:shell.run"}]})"},
      {R"({"_modelReplayMessages":[{"toolCalls":[{"name":"@velquine/core/file.list"}]}]})",
       R"({"_modelReplayMessages":[{"toolCalls":[{"name":"@velquine.core/file.list"}]}]})"},
      // another capitalisation: only the row pass finds it
      {R"({"toolDiagnostics":[{"toolName":"@Velquine/file.read"}]})", R"({"toolDiagnostics":[{"toolName":"@Velquine.core:file.read"}]})"},
      // no "/": not a candidate
      {R"({"toolDiagnostics":[{"toolName":"shell.run"}]})", R"({"toolDiagnostics":[{"toolName":"shell.run"}]})"},
      {"not json @velquine/", "not json @velquine.core:"},
  };
  int i = 0;
  for (const auto& [before, _] : rows) db.execute("INSERT INTO messages VALUES (?1, ?2)", std::to_string(i++), before);
  rewrite_stored_tool_ids(db);
  i = 0;
  for (const auto& [_, after] : rows)
    EXPECT_EQ(db.query_value<std::string>("SELECT metadata_json FROM messages WHERE id = ?1", std::to_string(i++)), after);
}

TEST(TreeCopy, PathFoldingAndControlledPaths) {
  EXPECT_EQ(absolute_lexical_path("/a/./b/../c/"), fs::path("/a/c"));
  EXPECT_EQ(absolute_lexical_path("/.."), fs::path("/"));
  test::ScratchDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  const std::pair<const char*, const char*> cases[] = {
      {"real/sub/missing/deeper", ""},
      {"missing/x", ""},
      {"link/sub", "controlled path has a symlink ancestor or leaf"},
      {"link", "controlled path has a symlink ancestor or leaf"},
      {"real/../x", "invalid controlled relative path"},
      {"./x", "invalid controlled relative path"},
  };
  for (const auto& [rel, error] : cases)
    EXPECT_EQ(failure_of([&] { check_controlled_path(dir.path(), rel); }),
              *error ? std::string("VELQUINE_DATA_MIGRATION: ") + error : "")
        << rel;
  EXPECT_THAT(failure_of([&] { physical_dir_identity(dir / "link"); }), HasSubstr("source must be a physical directory"));
}

TEST(TreeCopy, SnapshotsRefuseWhatCannotBeCopied) {
  test::ScratchDir dir;
  write_text(dir / "ok/a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), -1);  // parent missing
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  write_text(dir / "odd" / std::string("bad\xff" "name"), "x");
  EXPECT_EQ(snapshot_tree(dir / "ok").at("a.txt").sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_THAT(failure_of([&] { snapshot_tree(dir / "fifo"); }), HasSubstr("socket/device in source"));
  EXPECT_THAT(failure_of([&] { snapshot_tree(dir / "odd"); }), HasSubstr("non-UTF8 data filename requires manual migration"));
}

TEST(TreeCopy, ChromiumProfileLock) {
  test::ScratchDir dir;
  const fs::path lock = dir / "SingletonLock";
  const std::pair<std::string, std::string> cases[] = {
      {"host-" + std::to_string(::getpid()), "legacy Chromium profile is in use"},
      {"host-999999999", ""},  // a process that does not exist: stale
      {"host-0", ""},
      {"host-abc", "unrecognized profile lock; manual review required"},
      {"host-", "unrecognized profile lock; manual review required"},
  };
  for (const auto& [text, error] : cases) {
    fs::remove(lock);
    fs::create_symlink(text, lock);
    const std::string got = failure_of([&] { check_active_writers(dir.path()); });
    if (error.empty()) EXPECT_EQ(got, "") << text;
    else EXPECT_THAT(got, HasSubstr(error)) << text;
  }
}

TEST(MigrationHelpers, OrderingAndNewerWins) {
  EXPECT_EQ(compare_optional_texts(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(compare_optional_texts(std::nullopt, "a"), -1);
  EXPECT_EQ(compare_optional_texts("1.10.0", "1.9.0"), -1);  // bytes, not versions
  EXPECT_EQ(compare_optional_texts("ab", "a"), 1);

  test::ScratchDir dir;
  write_text(dir / "src/old.txt", "source");
  write_text(dir / "src/new.txt", "source");
  write_text(dir / "dst/old.txt", "target");
  write_text(dir / "dst/new.txt", "target");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "src/old.txt", now - std::chrono::hours(1));
  fs::last_write_time(dir / "src/new.txt", now + std::chrono::hours(1));
  fs::last_write_time(dir / "dst/old.txt", now);
  fs::last_write_time(dir / "dst/new.txt", now);
  EXPECT_TRUE(merge_dir_into(dir / "src", dir / "dst"));
  EXPECT_EQ(read_text(dir / "dst/old.txt"), "target");
  EXPECT_EQ(read_text(dir / "dst/new.txt"), "source");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

// The file system's failures end with the system's message and its number.
TEST(MigrationHelpers, FileSystemFailuresCarryTheSystemsMessage) {
  test::ScratchDir dir;
  write_text(dir / "plain", "a file where a folder belongs");
  write_text(dir / "src/a.txt", "a");
  const fs::path blocked = dir / "plain" / "sub";
  const std::string gone = "No such file or directory (os error 2)";
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } rows[] = {
      {"parent of a moved file", [&] { move_file(dir / "src/a.txt", blocked / "a.txt"); },
       "failed to create " + blocked.string() + ": Not a directory (os error 20)"},
      {"moved file missing", [&] { move_file(dir / "src/none.txt", dir / "dst/none.txt"); },
       "failed to move " + (dir / "src/none.txt").string() + " -> " + (dir / "dst/none.txt").string() + ": " + gone},
      {"moved folder missing", [&] { move_dir(dir / "none", dir / "dst/none"); },
       "failed to move " + (dir / "none").string() + " -> " + (dir / "dst/none").string() + ": " + gone},
      {"merge target", [&] { merge_dir_into(dir / "src", blocked); },
       "failed to create " + blocked.string() + ": Not a directory (os error 20)"},
      {"read a folder", [&] { read_text_file(dir / "src", kWholeReadBound); },
       "failed to read " + (dir / "src").string() + ": Is a directory (os error 21)"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure_of(row.run), row.message) << row.what;
  EXPECT_EQ(read_text(dir / "src/a.txt"), "a");
}

TEST(MigrationHelpers, DefaultAgent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> agents;  // folder, name
    std::string expected;
  };
  const Case cases[] = {
      {{{"agt_a", "Alpha"}, {"agt_b", "我的助理"}}, "agt_b"},
      {{{"agt_b", "Beta"}, {"agt_a", "Alpha"}}, "agt_a"},
      {{{"agt_z", "Mivra"}, {"other", "助理"}}, "agt_z"},
      {{}, "agt_default"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    for (const auto& [folder, name] : c.agents) write_text(dir / folder / "agent.json", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(default_agent_id(dir.path()), c.expected);
  }
}

TEST(MigrationHelpers, RowCopyUsesTheCommonColumns) {
  auto a = sqlite::Connection::open(":memory:", sqlite::OpenFlags{.create = true});
  auto b = sqlite::Connection::open(":memory:", sqlite::OpenFlags{.create = true});
  a.exec("CREATE TABLE t (id TEXT, only_a TEXT, blob BLOB, n REAL); INSERT INTO t VALUES ('x', 'a', x'00ff', 1.5), ('y', 'a', NULL, 2)");
  b.exec("CREATE TABLE t (id TEXT PRIMARY KEY, blob BLOB, n REAL, only_b TEXT DEFAULT 'd'); CREATE TABLE u (z TEXT)");
  EXPECT_EQ(copy_table_rows(a, b, "t", "id", "x"), 1u);
  EXPECT_EQ(b.query_value<std::string>("SELECT hex(blob) || '/' || n || '/' || only_b FROM t"), "00FF/1.5/d");
  a.exec("CREATE TABLE u (w TEXT); INSERT INTO u VALUES ('q')");
  EXPECT_EQ(copy_table_rows(a, b, "u", "w", "q"), 0u);
  // A table whose columns cannot be read fails with the database's own error.
  test::ScratchDir dir;
  write_text(dir / "broken.db", std::string(4096, 'x'));
  auto broken = sqlite::Connection::open((dir / "broken.db").string(), sqlite::OpenFlags{});
  EXPECT_EQ(failure_of([&] { copy_table_rows(a, broken, "t", "id", "x"); }), "file is not a database");
  EXPECT_EQ(failure_of([&] { copy_table_rows(broken, b, "t", "id", "x"); }), "file is not a database");
}

TEST(MigrationHelpers, PathsInMessagesAreText) {
  EXPECT_EQ(display(fs::path("/data/bad\xff" "name")), "/data/bad\uFFFDname");
  EXPECT_EQ(failure_of([] { fail_at("failed to remove", fs::path("/x\xc3"), "gone"); }), "failed to remove /x\uFFFD: gone");
}

TEST(LayoutDetection, EachLegacyMarkTriggersTheFullMigration) {
  const char* marks[] = {"spaces.json", "velquine.db", "exts/", "core/chats.json", "core/analytics.db-wal", "runtime/velquined",
                         "bin/gloamer-x", "runtime/velquined.bak-1", "core/.perf_history.1.tmp", "sessions/",
                         "teams/team_a/proposals.json", "agents/agt_a/drafts/"};
  for (const char* mark : marks) {
    test::ScratchDir dir;
    for (const char* d : {"core", "plugin/files", "plugin/datas"}) fs::create_directories(dir / d);
    EXPECT_TRUE(layout_is_current(dir.path()));
    const std::string m = mark;
    if (m.ends_with("/")) fs::create_directories(dir / m);
    else write_text(dir / m, "x");
    EXPECT_FALSE(layout_is_current(dir.path())) << mark;
  }
  test::ScratchDir dir;
  for (const char* d : {"core", "plugin/files", "plugin/datas"}) fs::create_directories(dir / d);
  write_text(dir / "core/sessions.db", "");
  EXPECT_FALSE(layout_is_current(dir.path()));
  write_text(dir / "core/sessions.db-wal", "");
  EXPECT_TRUE(layout_is_current(dir.path()));
  // While the legacy data root exists, the data-root copy's records are no legacy marks.
  write_text(dir / ".velquine-data-migration-v1.json", "{}");
  EXPECT_FALSE(layout_is_current(dir.path()));
  EXPECT_TRUE(layout_is_current(dir.path(), {.keep_data_root_records = true}));
}

// The analytics database moves from core/ to cache/ with its write-ahead log and shared-memory
// file: a log left behind would strand the writes it still holds.
TEST(LayoutMigration, AnalyticsDatabaseMovesWithItsCompanions) {
  const std::vector<std::string> names = {"analytics.db", "analytics.db-wal", "analytics.db-shm"};
  struct Case {
    const char* name;
    bool cache_has_database;  // a newer copy already at the target wins
  };
  for (const Case c : {Case{"moved", false}, Case{"target already there", true}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    for (const auto& name : names) write_text(dir / "core" / name, "old " + name);
    if (c.cache_has_database)
      for (const auto& name : names) write_text(dir / "cache" / name, "new " + name);
    ASSERT_FALSE(layout_is_current(dir.path()));
    run_layout_migration(dir.path());
    for (const auto& name : names) {
      EXPECT_FALSE(fs::exists(dir / "core" / name)) << name;
      EXPECT_EQ(read_text(dir / "cache" / name), (c.cache_has_database ? "new " : "old ") + name) << name;
    }
    EXPECT_TRUE(layout_is_current(dir.path()));
  }
}

// A second run on the same data directory waits for the first one's lock on the directory
// instead of moving the same files at the same time.
TEST(LayoutMigration, ASecondRunWaitsForTheDirectoryLock) {
  std::ifstream probe("/proc/locks");
  if (!probe) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  test::ScratchDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread second([&] {
    run_layout_migration(dir.path());
    done = true;
  });
  // Until the run either ends or shows up in the kernel's list as waiting for this directory.
  bool waiting = false;
  while (!done && !waiting) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) waiting = true;
    std::this_thread::yield();
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(fs::exists(dir / "core"));
  ::flock(held, LOCK_UN);
  ::close(held);
  second.join();
  EXPECT_TRUE(fs::is_directory(dir / "core"));
}

}  // namespace
}  // namespace vq::migration
