// Every folder a call may read or write through is judged by one rule (common/fs/reach.hpp): a
// folder that holds the data directory is never a root. A team's asset folder is where such a
// folder comes from, so this check reads src/ and fails on a file that reads the member from a
// team's record without asking that rule, so a new door cannot forget it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

// The text without its comments; string literals are kept as they are.
std::string reach_scan_without_comments(const std::string& s) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == quote || c == '\n') quote = 0;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 1;
    } else {
      if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) quote = c;
      out += c;
    }
  }
  return out;
}

TEST(ReachDoors, EveryReaderOfATeamsFolderAsksTheOneRule) {
  const fs::path src = fs::path(vq::test::source_dir()) / "src";
  // Files that take the member only to check a request and store it: the folder they store is
  // judged again by every door that reads it.
  const std::set<std::string> storing = {"open/http/rest/team/team_crud.cpp",
                                         "infra/file_team_store/file_team_store.cpp"};
  const std::vector<std::string> keys = {"\"assetFolder\"", "\"asset_folder\"", "\"assetRoot\""};
  const std::vector<std::string> rule = {"reachable_folder(", "outside_asset_folder(", "team_asset_root("};
  std::vector<std::string> readers;
  std::vector<std::string> forgetting;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string code = reach_scan_without_comments(text.str());
    bool reads = false;
    for (const auto& key : keys) reads = reads || code.find(key) != std::string::npos;
    if (!reads) continue;
    const std::string name = fs::relative(entry.path(), src).generic_string();
    readers.push_back(name);
    if (storing.contains(name)) continue;
    bool asks = false;
    for (const auto& call : rule) asks = asks || code.find(call) != std::string::npos;
    if (!asks) forgetting.push_back(name);
  }
  EXPECT_GE(readers.size(), 5u) << "the scan found too few readers: is the source folder right?";
  EXPECT_TRUE(forgetting.empty()) << "reads a team's folder without common/fs/reach.hpp: " << forgetting.front();
}

}  // namespace
