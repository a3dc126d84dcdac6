// The team files helpers: client paths, uploaded names and free names, and the listing's walk.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vq::http::team_files
