// The team files helpers: client paths, uploaded names and free names, and the listing's walk.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/fs/spool_file.hpp"
#include "open/http/rest/team/team_files_ops.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::http::team_files {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(TeamFilesOps, ClientPathsAreNormalisedOrRefused) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {" docs\\drafts/./a.md/ ", "docs/drafts/a.md"},
           {"", ""},
           {".", ""},
           {"./", ""},
           {"a//b", "a/b"},
           {"a/../b", "[FORBIDDEN] path must not contain '..'"},
           {"/etc", "[FORBIDDEN] path must be relative"},
           {"\\etc", "[FORBIDDEN] path must be relative"},
           {std::string("a\0b", 3), "[INVALID_ARGUMENT] path must not contain NUL"},
       }) {
    std::string got;
    const auto err = test::error_of([&] { got = normalize_client_path(c.in); });
    EXPECT_EQ(err == "<no error>" ? got : err, c.out) << c.in;
  }
}

TEST(TeamFilesOps, UploadNamesAndTheirFreeVariants) {
  EXPECT_EQ(upload_file_name("C:\\Users\\me\\x.txt"), "x.txt");
  EXPECT_EQ(upload_file_name(" dir/report.pdf "), "report.pdf");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..hidden", "a/", std::string("a\0b", 3)})
    EXPECT_EQ(upload_file_name(bad), std::nullopt) << bad;
  EXPECT_EQ(numbered_name("a.txt", 1), "a_1.txt");
  EXPECT_EQ(numbered_name("a.tar.gz", 2), "a.tar_2.gz");
  EXPECT_EQ(numbered_name("a.", 1), "a_1.");
  EXPECT_EQ(numbered_name("README", 1), "README_1");
  EXPECT_EQ(numbered_name(".env", 1), ".env_1");
}

// A team whose files root is `assets`.
struct AssetTeam {
  test::ScratchDir dir;
  fs::path data = dir.path() / "data";
  fs::path assets = dir.path() / "assets";
  AssetTeam() {
    fs::create_directories(assets);
    test::write_text(data / "teams" / "team_a" / "team.json",
                     json{{"id", "team_a"}, {"title", "A"}, {"members", json::array()}, {"spaceId", "space_default"},
                          {"assetFolder", assets.string()}}
                         .dump());
  }
  std::vector<std::string> paths(const std::string& subpath = "") const {
    std::vector<std::string> out;
    const json listing = list_files(data, "team_a", subpath);
    for (const auto& e : listing["entries"]) out.push_back(e["path"]);
    return out;
  }
};

TEST(TeamFilesOps, ListingIsDepthFirstFoldersFirstAndSkipsSpecialFoldersAtTheRootOnly) {
  AssetTeam t;
  for (const char* f : {"b.txt", "a.md", "A/x.txt", "C/y.txt", ".DS_Store", "node_modules/target/z", ".git/HEAD"})
    test::write_text(t.assets / f, "x");
  fs::create_symlink(t.assets / "A", t.assets / "linkA");
  EXPECT_EQ(t.paths(), (std::vector<std::string>{"A", "A/x.txt", "C", "C/y.txt", "linkA", "a.md", "b.txt"}))
      << "a link to a folder already walked lists once";
  EXPECT_EQ(t.paths("node_modules"), (std::vector<std::string>{"node_modules/target", "node_modules/target/z"}));
  const json entry = list_files(t.data, "team_a", "")["entries"][0];
  EXPECT_EQ(entry["kind"], "dir");
  EXPECT_EQ(entry["sizeBytes"], 0);
  EXPECT_FALSE(entry.contains("mimeType"));
}

TEST(TeamFilesOps, ListingStopsAtTheEntryCap) {
  AssetTeam t;
  for (std::size_t i = 0; i < kMaxListedEntries; ++i) test::write_text(t.assets / ("f" + std::to_string(i)), "");
  EXPECT_EQ(list_files(t.data, "team_a", "")["truncated"], false);
  test::write_text(t.assets / "one-more", "");
  const json listing = list_files(t.data, "team_a", "");
  EXPECT_EQ(listing["truncated"], true);
  EXPECT_EQ(listing["entries"].size(), kMaxListedEntries);
}

TEST(TeamFilesOps, ChangesNeedAWritableRootAndALeadWithoutAssetFolder) {
  test::ScratchDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "archive");
  const auto team = [&](const std::string& id, json extra) {
    json record{{"id", id}, {"title", id}, {"members", json::array()}, {"spaceId", "space_default"}};
    record.update(extra);
    test::write_text(data / "teams" / id / "team.json", record.dump());
  };
  team("team_ro", {{"assetFolder", (data / "archive").string()}});
  team("team_nolead", {{"members", json::array({json{{"id", "m"}, {"agentId", "bad"}, {"isLead", true}}})}});
  team("team_lead", {{"members", json::array({json{{"id", "m"}, {"agentId", "agt_l"}, {"isLead", true}}})}});
  EXPECT_EQ(list_files(data, "team_ro", "")["entries"], json::array());
  EXPECT_EQ(test::error_of([&] { make_folder(data, "team_ro", "x"); }), "[FORBIDDEN] 项目组旧 workspace 是只读归档");
  EXPECT_EQ(test::error_of([&] { list_files(data, "team_nolead", ""); }),
            "[FAILED_PRECONDITION] project group has no lead agent workspace");
  const json made = make_folder(data, "team_lead", "a/b/c");
  EXPECT_EQ(made["parentPath"], "a/b");
  EXPECT_TRUE(fs::is_directory(data / "agents" / "agt_l" / "workspace" / "a" / "b" / "c"));
  test::write_text(data / "agents" / "agt_l" / "workspace" / "f", "x");
  EXPECT_EQ(test::error_of([&] { make_folder(data, "team_lead", "f/x/y"); }),
            "[INVALID_ARGUMENT] 'f/x/y' has a non-directory ancestor");
  EXPECT_EQ(test::error_of([&] { upload_files(data, "team_lead", "f", false, {{"n", std::make_shared<SpoolFile>(data)}}); }),
            "[CONFLICT] 'f' is not a directory");
}

// Every entry of a folder tree (links not followed), as "path" or "path -> link target".
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().lexically_relative(root).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A link moved by a rename must still lead inside the root; a move that would not is refused
// before anything moves, and a refused rename leaves the folder as it was.
TEST(TeamFilesOps, RenamingALinkIsCheckedBeforeItMoves) {
  struct Case {
    std::string link, target;  // the link to plant below the root, and what it points at
    std::string new_name, to_path;
    std::string error;  // empty: the rename succeeds
  };
  const std::vector<Case> cases = {
      {"leak", "@outside", "moved", "", "[FORBIDDEN] path escapes the workspace"},
      {"leak", "@outside", "", "docs/moved", "[FORBIDDEN] path escapes the workspace"},
      {"rel", "../outside", "moved", "", "[FORBIDDEN] path escapes the workspace"},
      // Inside where it is, outside once moved up: a relative link resolves from its new folder.
      {"docs/up", "../docs", "", "up", "[FORBIDDEN] path escapes the workspace"},
      // Would dangle once moved.
      {"near", "docs", "", "docs/near", "[UNAVAILABLE] cannot resolve 'docs/near': No such file or directory (os error 2)"},
      {"dangling", "nowhere", "moved", "", "[UNAVAILABLE] cannot resolve 'moved': No such file or directory (os error 2)"},
      {"near", "docs", "near2", "", ""},
      {"docs/up", "../docs", "up2", "", ""},
      {"abs", "@assets/docs", "", "docs/abs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target + " renamed to " + c.new_name + c.to_path);
    AssetTeam t;
    fs::create_directories(t.assets / "docs");
    fs::create_directories(t.dir.path() / "outside");
    fs::create_directories(t.dir.path() / "docs");  // what "../docs" names from the root
    std::string target = c.target;
    if (target.starts_with("@outside")) target = (t.dir.path() / "outside").string();
    if (target.starts_with("@assets")) target = (t.assets / target.substr(8)).string();
    fs::create_symlink(target, t.assets / c.link);
    const auto before = tree_of(t.assets);
    json entry;
    const std::string error = test::error_of([&] { entry = rename_entry(t.data, "team_a", c.link, c.new_name, c.to_path); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(entry["kind"], "dir");
      EXPECT_NE(tree_of(t.assets), before);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(tree_of(t.assets), before) << "a refused rename changes nothing";
    }
  }
}

}  // namespace
}  // namespace vq::http::team_files
