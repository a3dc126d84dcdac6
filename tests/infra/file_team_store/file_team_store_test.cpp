#include "infra/file_team_store/file_team_store.hpp"

#include <regex>

#include "domain/fs/tombstone.hpp"
#include "infra/file_team_store/team_fixture.hpp"

using nlohmann::json;
using vq::testing::error_of;
namespace fs = std::filesystem;

class TeamStore : public vq::testing::TeamDataDir {
 protected:
  vq::FileTeamStore store() const { return vq::FileTeamStore(dir_); }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    const json listed = store().list_teams();
    for (const auto& t : listed["teams"]) ids.push_back(t.value("id", std::string("?")));
    return ids;
  }
};

TEST_F(TeamStore, CreateWritesTheFullRecordAndCountsSortOrderUp) {
  const json first = store().create_team("  Research  ", " notes ");
  const std::string id = first["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("team_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(team_file(id), first);
  EXPECT_EQ(first["spaceId"], "space_default");
  EXPECT_EQ(first["title"], "Research");
  EXPECT_EQ(first["description"], "notes");
  EXPECT_EQ(first["sortOrder"], 0);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["assetFolder"], "");
  EXPECT_EQ(first["source"], (json{{"kind", "local"}}));
  EXPECT_EQ(first["members"], json::array());
  EXPECT_EQ(first["createdAtUnixMs"], first["updatedAtUnixMs"]);

  const json second = store().create_team("Ops");
  EXPECT_EQ(second["sortOrder"], 1);
  EXPECT_EQ(second["description"], "");
}

TEST_F(TeamStore, BlankTitleIsRefusedAndLeavesNoFolder) {
  EXPECT_EQ(error_of([&] { store().create_team(" \t "); }), "[INVALID_ARGUMENT] title is required");
  EXPECT_FALSE(fs::exists(dir_ / "teams"));
}

TEST_F(TeamStore, ListSortsBySortOrderWithUnsortedTeamsLast) {
  put_team({{"id", "team_c"}, {"sortOrder", 2}});
  put_team({{"id", "team_none1"}});
  put_team({{"id", "team_a"}, {"sortOrder", -1}});
  put_team({{"id", "team_frac"}, {"sortOrder", 1.5}});
  put_team({{"id", "team_b"}, {"sortOrder", 2}});
  fs::create_directories(team_dir("team_empty"));   // no team.json: skipped
  fs::create_directories(dir_ / "teams" / "other");  // not a team id: skipped
  auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "team_a");
  // Ties keep the folder order; unsorted teams come after every sorted one.
  EXPECT_TRUE((ids[1] == "team_b" && ids[2] == "team_c") || (ids[1] == "team_c" && ids[2] == "team_b"));
  EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.end()),
            (std::set<std::string>{"team_none1", "team_frac"}));
  EXPECT_EQ(store().next_sort_order(), 3);

  write_file(team_dir("team_broken") / "team.json", "{oops");
  EXPECT_NE(error_of([&] { store().list_teams(); }).find("failed to parse"), std::string::npos);
  EXPECT_EQ(store().next_sort_order(), 3) << "a broken team does not restart the order";
}

TEST_F(TeamStore, LoadFailures) {
  put_team({{"id", "team_ok"}});
  write_file(team_dir("team_arr") / "team.json", "[]");
  fs::create_directories(team_dir("team_nofile"));
  struct Case {
    std::string id, text;
  } cases[] = {
      {"team_missing", "[NOT_FOUND] project group 'team_missing' not found"},
      {"../teams/team_ok", "[NOT_FOUND] project group '../teams/team_ok' not found"},
      {"team_nofile", "[NOT_FOUND] project group 'team_nofile' has no team.json"},
      {"team_arr", "[INVALID_ARGUMENT] project group 'team_arr' team.json is not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { store().get_team(c.id); }), c.text);
  EXPECT_EQ(store().get_team(" team_ok ")["id"], "team_ok");
}

TEST_F(TeamStore, UpdateChecksTypesDropsPlaybookAndRefreshesTime) {
  put_team({{"id", "team_u"}, {"title", "Old"}, {"playbook", "x"}, {"updatedAtUnixMs", 5}, {"keep", 1}});
  struct Refused {
    const char* patch;
    const char* text;
  } refused[] = {
      {R"({"enabled": "true"})", "[INVALID_ARGUMENT] enabled must be a boolean"},
      {R"({"sortOrder": 2.5})", "[INVALID_ARGUMENT] sortOrder must be an integer"},
      {R"({"sortOrder": "2"})", "[INVALID_ARGUMENT] sortOrder must be an integer"},
      {R"([])", "[INVALID_ARGUMENT] project is not an object"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(error_of([&] { store().update_team("team_u", json::parse(r.patch), std::string("/elsewhere")); }), r.text);
  }
  EXPECT_TRUE(team_file("team_u").contains("playbook")) << "refused patches write nothing";
  EXPECT_FALSE(team_file("team_u").contains("assetFolder")) << "nor the folder given with them";

  json t = store().update_team("team_u", json::parse(R"({"unknown": 1})"));
  EXPECT_FALSE(t.contains("playbook"));
  EXPECT_GT(t["updatedAtUnixMs"].get<std::int64_t>(), 5);
  EXPECT_FALSE(t.contains("unknown"));

  t = store().update_team("team_u", json::parse(
      R"({"title": "  New ", "description": 7, "enabled": false, "sortOrder": -2})"));
  EXPECT_EQ(t["title"], "New");
  EXPECT_FALSE(t.contains("description"));
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["sortOrder"], -2);
  EXPECT_EQ(t["keep"], 1);
  EXPECT_EQ(team_file("team_u"), t);

  // A folder the caller checked replaces the team's; none given keeps it.
  EXPECT_EQ(store().update_team("team_u", json::object(), std::string("/srv/assets"))["assetFolder"], "/srv/assets");
  EXPECT_EQ(store().update_team("team_u", json::object())["assetFolder"], "/srv/assets");
  EXPECT_EQ(store().create_team("With assets", std::nullopt, "/srv/assets")["assetFolder"], "/srv/assets");
}

TEST_F(TeamStore, CopyGivesFreshIdsAndSharesOnlyOutsideAssetFolders) {
  const fs::path outside = dir_ / "assets";
  fs::create_directories(outside);
  put_team({{"id", "team_src"},
            {"title", "Src"},
            {"spaceId", "space_other"},
            {"sortOrder", 4},
            {"playbook", "p"},
            {"assetFolder", " " + outside.string() + " "},
            {"members", json::array({json{{"id", "mbr_old"}, {"teamId", "team_src"}, {"agentId", "agt_a"}},
                                     "odd"})}});
  put_team({{"id", "team_own"}, {"title", "Own"}, {"assetFolder", team_dir("team_own").string()}});

  const json copy = store().copy_team("team_src");
  const std::string id = copy["id"];
  EXPECT_NE(id, "team_src");
  EXPECT_EQ(team_file(id), copy);
  EXPECT_EQ(copy["title"], "Src");
  EXPECT_EQ(copy["spaceId"], "space_default");
  EXPECT_EQ(copy["sortOrder"], 5);
  EXPECT_FALSE(copy.contains("playbook"));
  EXPECT_EQ(copy["assetFolder"], fs::canonical(outside).string());
  EXPECT_TRUE(std::regex_match(copy["members"][0]["id"].get<std::string>(), std::regex("mbr_[0-9a-f]{32}")));
  EXPECT_EQ(copy["members"][0]["teamId"], id);
  EXPECT_EQ(copy["members"][0]["agentId"], "agt_a");
  EXPECT_EQ(copy["members"][1], "odd");
  EXPECT_EQ(team_file("team_src")["members"][0]["id"], "mbr_old") << "source untouched";

  const json own = store().copy_team("team_own", std::string(" Mine "));
  EXPECT_EQ(own["assetFolder"], "");
  EXPECT_EQ(own["title"], " Mine ");  // stored as given
}

TEST_F(TeamStore, DeleteRecordsTombstoneThenRemovesFolder) {
  const std::string id = store().create_team("Gone")["id"];
  EXPECT_EQ(store().delete_team(id), (json{{"deleted", true}, {"teamId", id}}));
  EXPECT_FALSE(fs::exists(team_dir(id)));
  EXPECT_TRUE(vq::is_team_deleted(dir_, id));
  EXPECT_EQ(error_of([&] { store().delete_team(id); }), "[NOT_FOUND] project group '" + id + "' not found");
}

TEST_F(TeamStore, DeleteRefusesLinkedFolders) {
  const fs::path elsewhere = dir_ / "elsewhere";
  write_file(elsewhere / "team.json", R"({"id": "team_link"})");
  fs::create_directories(dir_ / "teams");
  fs::create_directory_symlink(elsewhere, team_dir("team_link"));
  EXPECT_EQ(error_of([&] { store().delete_team("team_link"); }),
            "[INVALID_ARGUMENT] project group directory must be a real directory");
  EXPECT_TRUE(fs::exists(elsewhere / "team.json"));
  EXPECT_FALSE(vq::is_team_deleted(dir_, "team_link"));
}

TEST_F(TeamStore, DeleteKeepsTheTeamWhenTombstonesCannotBeRecorded) {
  const std::string id = store().create_team("Kept")["id"];
  write_file(dir_ / "core" / "team_tombstones.json", "{corrupt");
  EXPECT_NE(error_of([&] { store().delete_team(id); }).find("[INTERNAL]"), std::string::npos);
  EXPECT_TRUE(fs::exists(team_dir(id) / "team.json"));
}
