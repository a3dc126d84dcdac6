// The layout migration judges every entry by what it is itself (migration/helpers: is_file,
// is_dir, entry_exists, left_as_link), so nothing a link leads to, possibly outside the data
// directory, is read, moved or removed through it. This check reads the migration's sources and
// fails on a call that follows links, so a new step cannot bring one back. The verified tree copy
// (tree_copy, data_root, profile) works from lstat itself and stats only the roots it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

TEST(MigrationSources, NoStepCallsAFollowingFileSystemTest) {
  const fs::path dir = fs::path(vq::test::source_dir()) / "src" / "infra" / "migration";
  // The one place that may follow: the helper for the data directory's own folders.
  const std::regex following(
      R"((fs::(is_directory|is_regular_file|exists|file_size|status|copy_file|copy|last_write_time|permissions)\s*\((?!\s*fs::symlink_status))|(^|[^l])::stat\s*\(|\bstd::ifstream\b)");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".cpp" || name == "tree_copy.cpp" || name == "data_root.cpp" || name == "profile.cpp")
      continue;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const auto comment = line.find("//");
      const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      if (!std::regex_search(code, following)) continue;
      // Allowed, each once and after its own no-follow check: the data directory's own folders, a
      // moved file made executable, a regular file copied.
      if (name == "helpers.cpp" && (code.find("fs::is_directory(p, ec)") != std::string::npos ||
                                    code.find("fs::permissions(p,") != std::string::npos ||
                                    code.find("fs::copy_file(source, target,") != std::string::npos))
        continue;
      found.push_back(name + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(files, 5u);
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << shown.str();
}

}  // namespace
