// The ordered de-duplicating lists, and a check over src/ that no list is de-duplicated by
// scanning itself before each append (work that grows with the square of what a caller sends).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/util/unique_list.hpp"
#include "support/build_paths.hpp"

namespace vq {
namespace {

TEST(UniqueList, KeepsFirstArrivalsInOrder) {
  UniqueList<std::string> list;
  for (const char* v : {"b", "a", "b", "c", "a"}) list.add(v);
  EXPECT_EQ(list.items(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(list.contains("c"));
  EXPECT_FALSE(list.add("c"));
  const std::vector<std::string> taken = std::move(list);
  EXPECT_EQ(taken, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.add("b"));  // taken lists start afresh

  UniqueList<std::filesystem::path, PathHash> paths;
  paths.add("/a/b");
  paths.add("/a/b");
  EXPECT_EQ(paths.size(), 1u);
}

TEST(LatestList, KeepsEachKeyWhereItLastArrivedWithItsLastValue) {
  LatestList<std::string, std::string> ledger;
  ledger.add("a.txt", "R");
  ledger.add("b.txt", "W");
  ledger.add("a.txt", "Patch");
  ledger.add("c.txt", "R");
  const std::vector<std::pair<std::string, std::string>> expected{{"b.txt", "W"}, {"a.txt", "Patch"}, {"c.txt", "R"}};
  EXPECT_EQ(ledger.items(), expected);
  EXPECT_EQ(ledger.size(), 3u);
}

// `if (std::find(x.begin(), x.end(), v) == x.end()) x.push_back(v)`: each append scans the list,
// so n values cost n²/2 comparisons. UniqueList does the same in constant time per value.
TEST(UniqueList, NoListInSrcIsDeduplicatedByScanningItself) {
  namespace fs = std::filesystem;
  const std::regex scan_then_append(
      R"(std::find\((\w+)\.begin\(\),\s*\1\.end\(\),[\s\S]*\)\s*==\s*\1\.end\(\)\)?\s*\1\.(push_back|emplace_back)\()");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(test::source_dir()) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    // One statement at a time (the idiom is one), which keeps each search short.
    for (std::string statement; std::getline(in, statement, ';');) {
      if (statement.find("std::find(") == std::string::npos) continue;
      if (std::regex_search(statement, scan_then_append)) {
        found.push_back(entry.path().string());
        break;
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "scan-then-append de-duplication (use UniqueList) in: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace vq
