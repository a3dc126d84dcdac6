#include "common/fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/error.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one test and restores it.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(AtomicFile, SettingsWriteCreatesFoldersAndRestrictsModes) {
  vq::test::ScratchDir dir;
  UmaskScope umask_scope(0);  // the modes must not depend on the umask
  auto target = dir / "a/b/c/models.json";
  vq::atomic_write_file(target, "{\"x\":1}");
  EXPECT_EQ(slurp(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"models.json"});

  // Replacing a file that was readable by others leaves it owner-only too.
  ::chmod(target.c_str(), 0644);
  vq::atomic_write_file(target, "second");
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicFile, StorageWriteKeepsFolderModeAndLeavesNoTemporary) {
  vq::test::ScratchDir dir;
  UmaskScope umask_scope(022);
  fs::create_directories(dir / "store");
  ::chmod((dir / "store").c_str(), 0755);
  // A stale temporary from a crashed writer must not block the next write.
  std::ofstream(dir / "store/plugin.json.tmp") << "half";
  vq::atomic_write_file(dir / "store/plugin.json", "{}", vq::AtomicWriteOptions::storage());
  EXPECT_EQ(slurp(dir / "store/plugin.json"), "{}");
  EXPECT_EQ(mode_of(dir / "store/plugin.json"), 0644u);
  EXPECT_EQ(mode_of(dir / "store"), 0755u);
  EXPECT_EQ(entries(dir / "store"), std::vector<std::string>{"plugin.json"});
}

TEST(AtomicFile, TemporaryNames) {
  auto hidden = vq::atomic_temp_path("/d/core/config.json", vq::TempNaming::hidden_txn);
  EXPECT_EQ(hidden.parent_path(), fs::path("/d/core"));
  std::regex shape("\\.config\\.json\\.txn\\." + std::to_string(::getpid()) + "\\.[0-9]+");
  EXPECT_TRUE(std::regex_match(hidden.filename().string(), shape)) << hidden;

  // The plain stores' temporary is unique per write (two writers of one file never share it)
  // and keeps the ".json.tmp" ending the start-up sweep knows; a long name is cut to fit.
  struct Case {
    std::string target;
    std::string stem;
  } cases[] = {
      {"/d/core/models.json", "models"},
      {"/d/noext", "noext"},
      {"/d/a.txt", "a"},
      {"/d/" + std::string(250, 'x') + ".json", std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    const fs::path first = vq::atomic_temp_path(c.target, vq::TempNaming::json_tmp);
    EXPECT_EQ(first.parent_path(), fs::path(c.target).parent_path());
    EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(c.stem + R"(\.[0-9a-f]{16}\.json\.tmp)"))) << first;
    EXPECT_NE(first, vq::atomic_temp_path(c.target, vq::TempNaming::json_tmp));
  }

  auto mirrored = vq::atomic_temp_path("/d/knowledge/doc.md", vq::TempNaming::hidden_uuid);
  EXPECT_EQ(mirrored.parent_path(), fs::path("/d/knowledge"));
  EXPECT_TRUE(std::regex_match(mirrored.filename().string(), std::regex(R"(\.doc\.md\.[0-9a-f]{8}-[0-9a-f-]{27}\.tmp)")))
      << mirrored;
}

TEST(AtomicFile, FailuresLeaveTargetUntouchedAndNoTemporary) {
  vq::test::ScratchDir dir;
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "busy/target.json/inner");  // a non-empty folder cannot be replaced
  std::ofstream(dir / "busy/target.json/inner/keep") << "keep";
  fs::create_directories(dir / "occupied/doc.json.tmp");  // the old fixed temporary's name, taken by a folder

  struct Case {
    fs::path target;
    vq::AtomicWriteOptions options;
    std::string prefix;
  } cases[] = {
      {dir / "plain/sub/file.json", vq::AtomicWriteOptions::settings(), "failed to create " + (dir / "plain/sub").string()},
      {dir / "busy/target.json", vq::AtomicWriteOptions::settings(), "failed to replace " + (dir / "busy/target.json").string()},
      {dir / "busy/target.json", vq::AtomicWriteOptions::storage(), "failed to replace " + (dir / "busy/target.json").string()},
      // The plain JSON stores report any failure to produce the temporary as a failed write (no
      // file can be created in /proc, not even by root).
      {fs::path("/proc/doc.json"), vq::AtomicWriteOptions::storage(), "failed to write /proc/doc.json"},
      {fs::path("/"), vq::AtomicWriteOptions::settings(), "/ has no parent directory"},
      // Mirrored documents name their temporary file and the rename.
      {dir / "plain/sub/doc.md", vq::AtomicWriteOptions::mirror(), "failed to create " + (dir / "plain/sub").string()},
      {dir / "busy/target.json", vq::AtomicWriteOptions::mirror(),
       "failed to rename " + (dir / "busy/.target.json.").string()},
  };
  for (const auto& c : cases) {
    try {
      vq::atomic_write_file(c.target, "new", c.options);
      ADD_FAILURE() << "write of " << c.target << " succeeded";
    } catch (const vq::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(slurp(dir / "plain"), "x");
  EXPECT_EQ(slurp(dir / "busy/target.json/inner/keep"), "keep");
  EXPECT_EQ(entries(dir / "busy"), std::vector<std::string>{"target.json"});
  // A folder holding the old fixed temporary's name no longer blocks a write, and is left alone.
  vq::atomic_write_file(dir / "occupied/doc.json", "new", vq::AtomicWriteOptions::storage());
  EXPECT_EQ(slurp(dir / "occupied/doc.json"), "new");
  EXPECT_EQ(entries(dir / "occupied"), (std::vector<std::string>{"doc.json", "doc.json.tmp"}));
}

TEST(AtomicFile, FixedTemporaryNeverFollowsALink) {
  vq::test::ScratchDir dir;
  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "doc.json.tmp");
  vq::atomic_write_file(dir / "doc.json", "data", vq::AtomicWriteOptions::storage());
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  EXPECT_EQ(slurp(dir / "doc.json"), "data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "doc.json.tmp")));
}
