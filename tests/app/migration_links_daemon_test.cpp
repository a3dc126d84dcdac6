// `velquined --migrate-data-only` on a data directory whose legacy folders hold links to trees
// outside it (a package folder linked to the working copy of an extension, a linked scope
// folder, a linked browser-extensions folder, a link inside a package, a package whose new
// place is a link): the outside trees stay byte for byte as they were, every link stays where
// it was with a warning, and the plain folders beside them migrate as ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "app/migration_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {
namespace {

using namespace migration_fixture;
using ::testing::HasSubstr;

// Every entry under `root` by its own kind: a file's bytes and time, a link's text, a folder.
std::map<std::string, std::string> outside_tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    const std::string key = fs::relative(p, root).string();
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISLNK(st.st_mode)) {
      out[key] = "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[key] = "folder";
    } else {
      out[key] = "file " + read_text(p) + " @" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return out;
}

void write_links_aged(const fs::path& p, const std::string& text, std::chrono::hours age) {
  write_text(p, text);
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(MigrationLinks, LinkedLegacyFoldersLeaveTheTreesTheyLeadToUntouched) {
  ScratchDir home;
  const fs::path d = home / "data";
  const fs::path outside = home / "outside";
  // The working copy of an extension, older in one file than the copy already migrated.
  write_links_aged(outside / "tool/older.txt", "outside older", std::chrono::hours(48));
  write_text(outside / "tool/only-outside.txt", "only here");
  write_text(outside / "tool/sub/deep.txt", "deep");
  write_links_aged(d / "plugin/files/@me.tool/older.txt", "migrated newer", std::chrono::hours(1));
  fs::create_directories(d / "exts");
  fs::create_symlink(outside / "tool", d / "exts/@me.tool");
  // A scope folder linked out, and a package inside a real scope folder linked out.
  write_text(outside / "scope/pkg/file.txt", "scoped");
  fs::create_symlink(outside / "scope", d / "exts/@linked");
  write_text(outside / "scoped-pkg/file.txt", "scoped package");
  fs::create_directories(d / "exts/@realscope");
  fs::create_symlink(outside / "scoped-pkg", d / "exts/@realscope/pkg");
  // A plain package holding one link to an outside file, and a package whose new place is a link.
  write_text(d / "exts/@plain.pkg/a.txt", "plain");
  write_text(outside / "loose.txt", "loose");
  fs::create_symlink(outside / "loose.txt", d / "exts/@plain.pkg/loose.txt");
  write_text(outside / "target/kept.txt", "target");
  fs::create_directories(d / "plugin/files");
  fs::create_symlink(outside / "target", d / "plugin/files/@other.pkg");
  write_text(d / "exts/@other.pkg/new.txt", "would go through the link");
  // The browser extensions folder linked out, with a relative link text.
  write_text(outside / "browser/ext1/manifest.json", "{}");
  fs::create_symlink("../outside/browser", d / "browser-extensions");
  // A legacy data folder linked out.
  write_text(outside / "datas/@me.tool/config.json", "{}");
  fs::create_directories(d / "extdatas");
  fs::create_symlink(outside / "datas/@me.tool", d / "extdatas/@me.tool");

  const auto before = outside_tree_state(outside);
  MigrateRun run = run_migrate_only(home.path(), d);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(outside_tree_state(outside), before);

  // Each link is where it was, with its text.
  const std::map<fs::path, fs::path> links{{d / "exts/@me.tool", outside / "tool"},
                                           {d / "exts/@linked", outside / "scope"},
                                           {d / "exts/@realscope/pkg", outside / "scoped-pkg"},
                                           {d / "exts/@plain.pkg/loose.txt", outside / "loose.txt"},
                                           {d / "plugin/files/@other.pkg", outside / "target"},
                                           {d / "browser-extensions", "../outside/browser"},
                                           {d / "extdatas/@me.tool", outside / "datas/@me.tool"}};
  for (const auto& [link, text] : links) {
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
    EXPECT_EQ(fs::read_symlink(link), text) << link;
  }
  // What is not a link migrates as ever; what a link stood in the way of stays.
  EXPECT_EQ(read_text(d / "plugin/files/@plain.pkg/a.txt"), "plain");
  EXPECT_FALSE(fs::exists(d / "exts/@plain.pkg/a.txt"));
  EXPECT_EQ(read_text(d / "plugin/files/@me.tool/older.txt"), "migrated newer");
  EXPECT_FALSE(fs::exists(d / "plugin/files/@me.tool/only-outside.txt"));
  EXPECT_EQ(read_text(d / "exts/@other.pkg/new.txt"), "would go through the link");
  EXPECT_FALSE(fs::exists(d / "browser/extensions/ext1"));

  std::string log;
  for (const auto& e : fs::directory_iterator(d / "logs")) log += read_text(e.path());
  EXPECT_THAT(log, HasSubstr("v2_layout|link_not_followed"));
  EXPECT_THAT(log, HasSubstr((d / "exts/@me.tool").string()));
  EXPECT_THAT(log, HasSubstr((d / "browser-extensions").string()));

  // A later start changes nothing outside either.
  run = run_migrate_only(home.path(), d);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(outside_tree_state(outside), before);
}

// Legacy top-level entries that are links (a settings file, a proposals list, the old
// extensions folder) are kept aside as links, never read or emptied through them.
TEST(MigrationLinks, LinkedLegacyRootEntriesAreKeptAsLinks) {
  ScratchDir home;
  const fs::path d = home / "data";
  const fs::path outside = home / "outside";
  write_text(outside / "settings.json", R"({"categories":{"chat":{}}})");
  write_text(outside / "proposals.json", R"([{"a":1}])");
  write_text(outside / "extensions/@qdl.vu/1.0.0/manifest.json", "{}");
  write_text(outside / "memory/notes.md", "remember");
  fs::create_directories(d);
  fs::create_symlink(outside / "settings.json", d / "settings.json");
  fs::create_symlink(outside / "proposals.json", d / "capability_proposals.json");
  fs::create_symlink(outside / "extensions", d / "extensions");
  write_text(d / "agents/agt_a/agent.json", R"({"name":"A"})");
  fs::create_symlink(outside / "memory", d / "agents/agt_a/memory");

  const auto before = outside_tree_state(outside);
  MigrateRun run = run_migrate_only(home.path(), d);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(outside_tree_state(outside), before);
  for (const char* name : {"settings.json", "capability_proposals.json", "extensions"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / name))) << name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "legacy" / name))) << name;
  }
  EXPECT_FALSE(fs::exists(d / "plugin/files/@mossfarl.vu"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "agents/agt_a/memory")));
  // A second start finds the layout current.
  run = run_migrate_only(home.path(), d);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("layout migrated")));
}

}  // namespace
}  // namespace vq::test
