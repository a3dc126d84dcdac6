// The team record helpers: listing order, the asset folder checks, the
// lookup of a team of the default space and the normalised lookup failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "open/http/rest/team/team_request.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_team(const fs::path& data_dir, const std::string& id, json extra) {
  json record{{"id", id}, {"title", id}, {"members", json::array()}, {"spaceId", "space_default"}};
  record.update(extra);
  test::write_text(data_dir / "teams" / id / "team.json", record.dump());
}

std::vector<std::string> listed_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const auto& t : list_team_summaries(data_dir)) ids.push_back(t["id"]);
  return ids;
}

TEST(TeamRecords, ListingOrdersBySortOrderThenTrimmedTitleWithoutOrderLast) {
  test::ScratchDir dir;
  EXPECT_TRUE(list_team_summaries(dir.path()).empty());
  write_team(dir.path(), "team_b", {{"sortOrder", 2}});
  write_team(dir.path(), "team_c", {{"sortOrder", 1.5}});
  write_team(dir.path(), "team_d", {{"sortOrder", 1}, {"title", " z"}});
  write_team(dir.path(), "team_e", {{"sortOrder", 1}, {"title", "a "}});
  fs::create_directories(dir.path() / "teams" / "team_empty");  // no team.json: skipped
  EXPECT_EQ(listed_ids(dir.path()), (std::vector<std::string>{"team_e", "team_d", "team_b", "team_c"}));
  const json summary = list_team_summaries(dir.path())[0];
  EXPECT_EQ(summary["memberCount"], 0);
  EXPECT_EQ(summary["goals"], json::array());
  EXPECT_FALSE(summary.contains("playbook"));

  write_team(dir.path(), "team_f", {{"title", ""}});
  EXPECT_EQ(test::error_of([&] { list_team_summaries(dir.path()); }),
            "[INVALID_ARGUMENT] team.json for team_f is missing id, title, or members");
}

TEST(TeamRecords, LookupOfATeamOfTheDefaultSpace) {
  test::ScratchDir dir;
  write_team(dir.path(), "team_a", {{"playbook", "x"}, {"members", json::array({json{{"id", "mbr_1"}}})}});
  write_team(dir.path(), "team_other", {{"spaceId", "space_x"}});
  const auto team = load_space_team(dir.path(), "team_a");
  EXPECT_EQ(team.summary["memberCount"], 1);
  EXPECT_FALSE(team.summary.contains("playbook"));
  struct Case {
    std::string id, message;
  };
  for (const Case& c : std::vector<Case>{
           {"  ", "[INVALID_ARGUMENT] teamId is required"},
           {"nope", "[NOT_FOUND] project group 'nope' not found"},
           {"team_../x", "[NOT_FOUND] project group 'team_../x' not found"},
           {"team_other", "[NOT_FOUND] project group 'team_other' is not in space_default"},
       })
    EXPECT_EQ(test::error_of([&] { load_space_team(dir.path(), c.id); }), c.message) << c.id;
  fs::create_directories(dir.path() / "teams" / "team_bare");
  EXPECT_EQ(test::error_of([&] { load_space_team(dir.path(), "team_bare"); }),
            "[INVALID_ARGUMENT] project group 'team_bare' has no team.json");
}

TEST(TeamRecords, AssetFolderMustBeAnExistingAbsoluteDirectoryOutsideTheData) {
  test::ScratchDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "inside");
  fs::create_directories(dir.path() / "assets");
  test::write_text(dir.path() / "file.txt", "x");
  const auto message = [&](const json& value) {
    return test::error_of([&] { resolve_outside_asset_folder(&value, data); });
  };
  EXPECT_EQ(test::error_of([&] { resolve_asset_folder(nullptr); }), "[INVALID_ARGUMENT] assetFolder is required");
  EXPECT_EQ(message(json(3)), "[INVALID_ARGUMENT] assetFolder must be a string");
  EXPECT_EQ(message(json("  ")), "[INVALID_ARGUMENT] assetFolder is required");
  EXPECT_EQ(message(json("rel")), "[INVALID_ARGUMENT] assetFolder must be an absolute path");
  EXPECT_EQ(message(json((dir.path() / "file.txt").string())), "[INVALID_ARGUMENT] assetFolder must be a directory");
  EXPECT_EQ(message(json((dir.path() / "missing").string())), "[INVALID_ARGUMENT] assetFolder must be an existing directory");
  // A link whose target is gone: its own entry is readable, so the resolution's own error is given.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(message(json((dir.path() / "dangling").string())),
            "[INVALID_ARGUMENT] assetFolder is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(message(json((data / "inside").string())), "[INVALID_ARGUMENT] assetFolder must be outside the daemon data root");
  EXPECT_EQ(message(json(data.string())), "[INVALID_ARGUMENT] assetFolder must be outside the daemon data root");
  const json ok = " " + (dir.path() / "assets" / ".").string() + " ";
  EXPECT_EQ(resolve_outside_asset_folder(&ok, data), fs::canonical(dir.path() / "assets").string());
}

TEST(TeamRecords, LookupFailuresGetACode) {
  EXPECT_EQ(normalize_lookup_error("agent 'agt_x' not found"), "[NOT_FOUND] agent 'agt_x' not found");
  EXPECT_EQ(normalize_lookup_error("[NOT_FOUND] x"), "[NOT_FOUND] x");
  EXPECT_EQ(normalize_lookup_error("[INTERNAL] boom"), "[INTERNAL] boom");
  EXPECT_EQ(normalize_lookup_error("boom"), "[INVALID_ARGUMENT] boom");
}

}  // namespace
}  // namespace vq::http
