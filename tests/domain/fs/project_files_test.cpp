#include "domain/fs/project_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/scratch_dir.hpp"

namespace vq::layout {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::string>;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

Files sorted(Files v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A listing with the budget every request walk has.
Files listed(const std::vector<fs::path>& roots, const std::optional<std::string>& subpath,
             const std::optional<std::string>& query, bool include_avatars) {
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  return list_project_files(roots, subpath, query, include_avatars, budget);
}

TEST(ProjectFiles, RuntimeFilesAndQuery) {
  for (auto name : {"session.db", "session.db-wal", "session.db-shm", "memory.db", "memory.db-wal", "memory.db-shm",
                    "drafts"})
    EXPECT_TRUE(is_runtime_db_file(name)) << name;
  for (auto name : {"session.db.bak", "memory", "Session.db", "drafts2"}) EXPECT_FALSE(is_runtime_db_file(name)) << name;

  const struct {
    std::optional<std::string> query;
    std::string path;
    bool match;
  } cases[] = {
      {std::nullopt, "a/b.txt", true},
      {"", "a/b.txt", true},
      {"README", "docs/readme.md", true},
      {"ÉTÉ", "notes/été.md", true},
      {" ", "a/b.txt", false},  // only an empty query matches everything
      {"c", "a/b.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches_query(c.query, c.path), c.match) << c.path;
}

TEST(ProjectFiles, ExclusionsAtAnyDepth) {
  test::ScratchDir d;
  const fs::path root = d / "ws";
  for (auto rel : {"keep.txt", "src/main.cpp", ".avatars/me.png", ".hidden/x.txt", "node_modules/dep.js",
                   "src/target/out.o", "dist-electron/app.js", "src/__pycache__/m.pyc", ".git/HEAD",
                   "drafts/d.json", "session.db", "src/deep/memory.db-wal", "src/session.db.bak", ".DS_Store",
                   "src/.DS_Store", ".env"})
    touch(root / rel);

  EXPECT_EQ(sorted(listed({root}, std::nullopt, std::nullopt, true)),
            sorted({".avatars/me.png", ".env", "keep.txt", "src/main.cpp", "src/session.db.bak"}));
  EXPECT_EQ(sorted(listed({root}, std::nullopt, std::nullopt, false)),
            sorted({".env", "keep.txt", "src/main.cpp", "src/session.db.bak"}));
  EXPECT_EQ(listed({root}, std::nullopt, std::string("MAIN"), true), Files({"src/main.cpp"}));
}

TEST(ProjectFiles, SubpathsAndLinks) {
  test::ScratchDir d;
  const fs::path root = d / "ws";
  const fs::path other = d / "other";
  touch(root / "src" / "a.txt");
  touch(root / "top.txt");
  touch(other / "o.txt");
  touch(d / "outside" / "secret.txt");
  fs::create_symlink(d / "outside", root / "escape");
  fs::create_symlink(root / "src", root / "alias");

  const struct {
    std::optional<std::string> subpath;
    Files expected;  // sorted, over the roots {root, missing, other}
  } cases[] = {
      {std::nullopt, {"alias", "escape", "o.txt", "src/a.txt", "top.txt"}},  // links listed, not followed
      {"", {"alias", "escape", "o.txt", "src/a.txt", "top.txt"}},
      {"src", {"src/a.txt"}},    // relative to the root, not the start folder
      {"src/", {"src/a.txt"}},
      {"../ws/src", {}},
      {"/etc", {}},
      {"src/../src", {}},
      {"./src", {}},
      {"escape", {}},          // a start folder leading outside the root
      {"alias", {"alias/a.txt"}},  // a link that stays inside is walked from
      {"nope", {}},
      // A NUL would be read as the end of the text by every system call: "src" would be walked
      // as "src\0zz", each entry under it seen as "src" again, for good.
      {std::string("src\0zz", 6), {}},
      {std::string("src\0", 4), {}},
      {std::string("\0", 1), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sorted(listed({root, d / "missing", other}, c.subpath, std::nullopt, true)), c.expected)
        << c.subpath.value_or("<none>");
}

TEST(ProjectFiles, ANulIsNoPlainName) {
  for (const std::string text : {std::string("a\0b", 3), std::string("a/b\0", 4), std::string("\0", 1)})
    EXPECT_FALSE(is_contained_relative_path(text)) << text.size();
  EXPECT_TRUE(is_contained_relative_path("a/b"));
}

TEST(ProjectFiles, AWalkEndsWhereItsBudgetIsSpent) {
  test::ScratchDir d;
  // A tree of folders without files: nothing counts towards the 2000 paths.
  for (int i = 0; i < 50; ++i) fs::create_directories(d / "ws" / ("d" + std::to_string(i)) / "x" / "y");
  touch(d / "ws" / "zz-last" / "f.txt");
  WalkBudget small(20, kRequestWalkTime);
  EXPECT_TRUE(list_project_files({d / "ws"}, std::nullopt, std::nullopt, true, small).size() <= 1);
  EXPECT_TRUE(small.spent());
  WalkBudget no_time(kRequestWalkEntries, std::chrono::milliseconds(0));
  EXPECT_TRUE(list_project_files({d / "ws"}, std::nullopt, std::nullopt, true, no_time).empty());
  EXPECT_TRUE(no_time.spent());
  EXPECT_EQ(listed({d / "ws"}, std::nullopt, std::nullopt, true), Files({"zz-last/f.txt"}));
}

TEST(ProjectFiles, StopsAtTheLimit) {
  test::ScratchDir d;
  for (int i = 0; i < 2500; ++i) touch(d / "ws" / ("dir" + std::to_string(i % 7)) / ("f" + std::to_string(i)));
  touch(d / "second" / "later.txt");
  const Files files = listed({d / "ws", d / "second"}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(files.size(), kProjectFileLimit);
  EXPECT_EQ(std::count(files.begin(), files.end(), "later.txt"), 0);
}

}  // namespace
}  // namespace vq::layout
