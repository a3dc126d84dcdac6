#include "domain/team/team_files.hpp"

#include "../../infra/file_team_store/team_fixture.hpp"

using nlohmann::json;
using vq::testing::error_of;
namespace team = vq::team;

class TeamFiles : public vq::testing::TeamDataDir {};

TEST_F(TeamFiles, TeamJsonIsReadLeniently) {
  EXPECT_FALSE(team::read_team_json(team_dir("team_a")).has_value());
  write_file(team_dir("team_a") / "team.json", "{not json");
  EXPECT_FALSE(team::read_team_json(team_dir("team_a")).has_value());
  write_file(team_dir("team_a") / "team.json", R"([1])");
  EXPECT_EQ(team::read_team_json(team_dir("team_a")), json::parse("[1]"));
}

TEST_F(TeamFiles, SortOrderOnlyForIntegersThatFit) {
  struct Case {
    const char* doc;
    std::optional<std::int64_t> order;
  } cases[] = {
      {R"({"sortOrder": 3})", 3},
      {R"({"sortOrder": -4})", -4},
      {R"({"sortOrder": 9223372036854775807})", INT64_MAX},
      {R"({"sortOrder": 9223372036854775808})", std::nullopt},
      {R"({"sortOrder": "3"})", std::nullopt},
      {R"({"sortOrder": 2.5})", std::nullopt},
      {R"({"sortOrder": 3.0})", std::nullopt},
      {R"({"sortOrder": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([3])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(team::team_sort_order(json::parse(c.doc)), c.order) << c.doc;
}

TEST_F(TeamFiles, AgentJsonIsReadStrictly) {
  add_agent("agt_ok");
  EXPECT_EQ(team::read_agent_json(dir_, "agt_ok")["id"], "agt_ok");
  write_file(dir_ / "agents" / "agt_bad" / "agent.json", "{");
  EXPECT_NE(error_of([&] { team::read_agent_json(dir_, "agt_bad"); }).find("failed to parse"),
            std::string::npos);
  // A readable agent.json outside the agents folder must not be reachable.
  write_file(dir_ / "agt_escape" / "agent.json", "{}");
  for (const char* id : {"agt_missing", "agt_../../agt_escape", "agt_a/b", "agt_a\\b", "user_x", ""}) {
    EXPECT_EQ(error_of([&] { team::read_agent_json(dir_, id); }),
              std::string("[NOT_FOUND] agent '") + id + "' not found");
  }
}

TEST_F(TeamFiles, SaveRefreshesUpdateTimeAndKeepsOtherKeys) {
  json t = {{"id", "team_a"}, {"custom", {1, 2}}, {"updatedAtUnixMs", 1}};
  team::save_team_json(team_dir("team_a"), t);
  EXPECT_GT(t["updatedAtUnixMs"].get<std::int64_t>(), 1'600'000'000'000);
  const std::string text = read_file(team_dir("team_a") / "team.json");
  EXPECT_EQ(json::parse(text), t);
  EXPECT_NE(text.find("\n  \"custom\""), std::string::npos) << "pretty-printed with two spaces";
  for (const auto& e : std::filesystem::directory_iterator(team_dir("team_a")))
    EXPECT_EQ(e.path().filename(), "team.json") << "no temporary file left";
}
