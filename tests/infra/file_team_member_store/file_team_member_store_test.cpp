#include "infra/file_team_member_store/file_team_member_store.hpp"

#include <regex>
#include <set>
#include <thread>

#include "infra/file_team_store/file_team_store.hpp"
#include "infra/file_team_store/team_fixture.hpp"

using nlohmann::json;
using vq::testing::error_of;

namespace {

json member(const std::string& id, const std::string& agent, std::optional<json> lead = {}) {
  json m = {{"id", id}, {"teamId", "team_t"}, {"agentId", agent}, {"title", "T " + agent}};
  if (lead) m["isLead"] = *lead;
  return m;
}

}  // namespace

class MemberStore : public vq::testing::TeamDataDir {
 protected:
  void SetUp() override {
    TeamDataDir::SetUp();
    for (const char* a : {"agt_a", "agt_b", "agt_c", "agt_new"}) add_agent(a);
  }
  void seed(json members) const {
    put_team({{"id", "team_t"}, {"title", "Team"}, {"members", std::move(members)}, {"updatedAtUnixMs", 1}});
  }
  vq::FileTeamMemberStore members() const { return vq::FileTeamMemberStore(dir_); }
  vq::FileTeamStore teams() const { return vq::FileTeamStore(dir_); }
  bool written() const { return team_file("team_t")["updatedAtUnixMs"] != 1; }
};

TEST_F(MemberStore, AddBuildsTheMemberAndHandsLeadToTheFirstMarkedOne) {
  seed(json::array());
  const json first = teams().add_team_member("team_t", {{"agentId", " agt_a "}, {"description", " d "}});
  EXPECT_EQ(first["added"], true);
  EXPECT_EQ(first["alreadyMember"], false);
  EXPECT_EQ(first["member"]["isLead"], true) << "an empty team's first member leads";
  EXPECT_EQ(first["member"]["title"], "Agent agt_a") << "title falls back to the agent's name";
  const json stored = team_file("team_t")["members"][0];
  EXPECT_TRUE(std::regex_match(stored["id"].get<std::string>(), std::regex("mbr_[0-9a-f]{32}")));
  EXPECT_EQ(stored["agentId"], "agt_a");
  EXPECT_EQ(stored["teamId"], "team_t");
  EXPECT_EQ(stored["description"], "d");
  EXPECT_EQ(stored["position"], (json{{"x", 0}, {"y", 0}}));

  const json second = teams().add_team_member(
      "team_t", {{"agentId", "agt_b"}, {"title", " Reviewer "}, {"position", json::array({1})}});
  EXPECT_EQ(second["member"]["isLead"], false);
  EXPECT_EQ(second["member"]["title"], "Reviewer");
  EXPECT_EQ(team_file("team_t")["members"][1]["position"], json::array({1}));
}

TEST_F(MemberStore, AddToUnmarkedTeamMakesTheNewcomerLead) {
  seed(json::array({member("mbr_1", "agt_a"), member("mbr_2", "agt_b", "true")}));
  const auto r = members().add_team_member("team_t", {.agent_id = "agt_c"});
  EXPECT_TRUE(r.member.is_lead);
}

TEST_F(MemberStore, AddingAnExistingAgentWritesNothing) {
  seed(json::array({member("mbr_1", "agt_a", true)}));
  const json again = teams().add_team_member("team_t", {{"agentId", "agt_a"}, {"title", "Other"}});
  EXPECT_EQ(again["added"], false);
  EXPECT_EQ(again["alreadyMember"], true);
  EXPECT_EQ(again["member"]["memberId"], "mbr_1");
  EXPECT_EQ(again["member"]["title"], "T agt_a");
  EXPECT_FALSE(written());
}

TEST_F(MemberStore, AddRefusals) {
  seed(json::array({member("mbr_1", "agt_a", true), json{{"id", 5}, {"agentId", "agt_b"}}}));
  add_agent("agt_nameless", {{"id", "agt_nameless"}, {"name", "  "}});
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {json::object(), "[INVALID_ARGUMENT] agentId is required"},
      {{{"agentId", "  "}}, "[INVALID_ARGUMENT] agentId is required"},
      {{{"agentId", 3}}, "[INVALID_ARGUMENT] agentId is required"},
      {{{"agentId", "agt_ghost"}}, "[NOT_FOUND] agent 'agt_ghost' not found"},
      {{{"agentId", "agt_nameless"}}, "[INVALID_ARGUMENT] agent 'agt_nameless' has no non-empty name"},
      {{{"agentId", "agt_b"}}, "[INVALID_ARGUMENT] project group 'team_t' has a malformed member slot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { teams().add_team_member("team_t", c.args); }), c.text) << c.args.dump();
  }
  EXPECT_FALSE(written());
}

TEST_F(MemberStore, LeadOnlyChangesNeedTheLeadAsActor) {
  seed(json::array({member("mbr_1", "agt_a", true), member("mbr_2", "agt_b")}));
  for (const std::optional<std::string>& actor :
       {std::optional<std::string>{}, std::optional<std::string>{"agt_b"}, std::optional<std::string>{"agt_x"},
        std::optional<std::string>{" "}}) {
    EXPECT_EQ(error_of([&] {
                members().add_team_member("team_t", {.agent_id = "agt_c", .actor_id = actor, .lead_only = true});
              }),
              "[PERMISSION_DENIED] only the project group lead may add members");
    EXPECT_EQ(error_of([&] {
                members().remove_team_member("team_t",
                                             {.member_id = "mbr_2", .actor_id = actor, .lead_only = true});
              }),
              "[PERMISSION_DENIED] only the project group lead may remove members");
  }
  EXPECT_FALSE(written());
  EXPECT_FALSE(members().add_team_member("team_t", {.agent_id = "agt_c", .actor_id = " agt_a ", .lead_only = true})
                   .already_member);
  EXPECT_TRUE(members().remove_team_member("team_t", {.member_id = "mbr_2", .actor_id = "agt_a", .lead_only = true})
                  .removed);
}

TEST_F(MemberStore, RemoveRules) {
  seed(json::array({member("mbr_1", "agt_a"), member("mbr_2", "agt_b"), member("mbr_3", "agt_c")}));
  // With no member marked, the first member leads and cannot be removed.
  EXPECT_EQ(error_of([&] { teams().remove_team_member("team_t", {{"agentId", "agt_a"}}); }),
            "[FAILED_PRECONDITION] cannot remove the project group lead member");
  EXPECT_EQ(error_of([&] { teams().remove_team_member("team_t", {{"memberId", " "}}); }),
            "[INVALID_ARGUMENT] memberId or agentId is required");

  EXPECT_EQ(teams().remove_team_member("team_t", {{"memberId", "mbr_9"}, {"agentId", "agt_b"}}),
            (json{{"removed", false}, {"teamId", "team_t"}, {"memberId", "mbr_9"}, {"agentId", "agt_b"}}))
      << "the member id wins over the agent id";
  EXPECT_FALSE(written());

  EXPECT_EQ(teams().remove_team_member("team_t", {{"memberId", " mbr_3 "}, {"agentId", "agt_b"}}),
            (json{{"removed", true}, {"teamId", "team_t"}, {"memberId", "mbr_3"}, {"agentId", "agt_c"}}));
  EXPECT_EQ(teams().remove_team_member("team_t", {{"agentId", "agt_b"}})["memberId"], "mbr_2");
  EXPECT_EQ(team_file("team_t")["members"].size(), 1u);
}

TEST_F(MemberStore, SetLeadMovesTheMarkAndSkipsNeedlessWrites) {
  seed(json::array({member("mbr_1", "agt_a", true), member("mbr_2", "agt_b", false)}));
  EXPECT_EQ(teams().set_team_lead("team_t", "mbr_1"),
            (json{{"teamId", "team_t"}, {"memberId", "mbr_1"}, {"isLead", true}}));
  EXPECT_FALSE(written()) << "already the lead";

  members().set_team_lead("team_t", " mbr_2 ");
  const json ms = team_file("team_t")["members"];
  EXPECT_EQ(ms[0]["isLead"], false);
  EXPECT_EQ(ms[1]["isLead"], true);

  seed(json::array({member("mbr_1", "agt_a", true), json{{"id", "mbr_x"}}, member("mbr_g", "agt_ghost"), "slot"}));
  struct Case {
    std::string id, text;
  } cases[] = {
      {"  ", "[NOT_FOUND] team member '' not found"},
      {"mbr_9", "[NOT_FOUND] team member 'mbr_9' not found"},
      {"mbr_x", "[INVALID_ARGUMENT] team member 'mbr_x' has no agentId"},
      {"mbr_g", "[NOT_FOUND] agent 'agt_ghost' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { members().set_team_lead("team_t", c.id); }), c.text);
  add_agent("agt_ghost");
  EXPECT_EQ(error_of([&] { members().set_team_lead("team_t", "mbr_g"); }),
            "[INVALID_ARGUMENT] project group 'team_t' has a malformed member slot");
  EXPECT_FALSE(written());
}

TEST_F(MemberStore, UpdateMember) {
  seed(json::array({member("mbr_1", "agt_a", true)}));
  const json m = teams().update_team_member(
      "team_t", "mbr_1", {{"title", " New "}, {"description", " d "}, {"agentId", " agt_b "}, {"position", nullptr}});
  EXPECT_EQ(m["title"], "New");
  EXPECT_EQ(m["description"], "d");
  EXPECT_EQ(m["agentId"], "agt_b");
  EXPECT_TRUE(m.contains("position") && m["position"].is_null());
  EXPECT_EQ(team_file("team_t")["members"][0], m);

  // A refused patch changes nothing, not even the fields it holds that were fine. The teams API
  // and the team tools each word their refusals by their own rule.
  const json before = team_file("team_t");
  constexpr auto api = vq::team::TeamSave::teams_api;
  constexpr auto tools = vq::team::TeamSave::store;
  struct Case {
    vq::team::TeamSave door;
    std::string member_id;
    json patch;
    std::string text;
  };
  const std::vector<Case> refused = {
      {api, "mbr_1", {{"title", 5}}, "[INVALID_ARGUMENT] title must be a string"},
      {api, "mbr_1", {{"title", nullptr}, {"position", 1}}, "[INVALID_ARGUMENT] title must be a string"},
      {api, "mbr_1", {{"title", "Kept"}, {"description", json::array()}}, "[INVALID_ARGUMENT] description must be a string"},
      {api, "mbr_1", {{"title", "Kept"}, {"agentId", " "}}, "[NOT_FOUND] member agent is missing"},
      {api, "mbr_1", {{"agentId", 7}}, "[NOT_FOUND] member agent is missing"},
      {api, "mbr_1", {{"agentId", "bob"}}, "[NOT_FOUND] member agent is missing"},
      {api, "mbr_1", {{"agentId", "agt_ghost"}}, "[NOT_FOUND] agent 'agt_ghost' not found"},
      {api, "mbr_2", json::object(), "[NOT_FOUND] member 'mbr_2' not found"},
      {api, " mbr_1", {{"title", "Kept"}}, "[NOT_FOUND] member ' mbr_1' not found"},
      {tools, "mbr_1", {{"title", 5}, {"agentId", " "}}, "[INVALID_ARGUMENT] agentId must be a non-empty string"},
      {tools, "mbr_1", {{"agentId", 7}}, "[INVALID_ARGUMENT] agentId must be a non-empty string"},
      {tools, "mbr_1", {{"title", "Kept"}, {"agentId", "bob"}}, "[NOT_FOUND] agent 'bob' not found"},
      {tools, "mbr_1", {{"agentId", "agt_ghost"}}, "[NOT_FOUND] agent 'agt_ghost' not found"},
      {tools, "mbr_2", json::object(), "[NOT_FOUND] team member 'mbr_2' not found"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(error_of([&] { members().update_team_member("team_t", c.member_id, c.patch, c.door); }), c.text)
        << c.patch;
    EXPECT_EQ(team_file("team_t"), before) << c.patch;
  }
  // The tools find a member by the trimmed id and pass over a title or description that is no text.
  const json kept = members().update_team_member("team_t", " mbr_1 ", {{"title", 5}, {"description", " e "}}, tools);
  EXPECT_EQ(kept["title"], "New");
  EXPECT_EQ(kept["description"], "e");
  put_team({{"id", "team_t"}});
  EXPECT_EQ(error_of([&] { members().update_team_member("team_t", "mbr_1", json::object(), tools); }),
            "[INVALID_ARGUMENT] project group 'team_t' members are missing");
  EXPECT_EQ(error_of([&] { members().update_team_member("team_t", "mbr_1", json::object(), api); }),
            "[INVALID_ARGUMENT] project members are missing");
}

TEST_F(MemberStore, RosterAndViewer) {
  put_team({{"id", "team_t"}, {"name", "Named"}, {"title", "Titled"},
            {"members", json::array({member("mbr_1", "agt_a"), json{{"id", 1}}})}});
  const json roster = teams().team_roster("team_t");
  EXPECT_EQ(roster["title"], "Named");
  EXPECT_EQ(roster["members"].size(), 1u);
  EXPECT_EQ(members().team_roster("team_t", "agt_a").members.size(), 1u);
  EXPECT_EQ(members().team_roster("team_t", "").members.size(), 1u);
  EXPECT_EQ(error_of([&] { members().team_roster("team_t", "agt_b"); }),
            "[PERMISSION_DENIED] agent 'agt_b' is not a member of project group 'team_t'");
  put_team({{"id", "team_t"}, {"name", 3}, {"title", "Titled"}});
  EXPECT_EQ(teams().team_roster("team_t"), (json{{"teamId", "team_t"}, {"title", ""}, {"members", json::array()}}));
}

TEST_F(MemberStore, ConcurrentChangesOfOneTeamLoseNothing) {
  seed(json::array());
  constexpr int kThreads = 6, kPerThread = 5;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) add_agent("agt_" + std::to_string(t) + "_" + std::to_string(i));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Separate store objects, as separate services would hold.
      vq::FileTeamStore store(dir_);
      for (int i = 0; i < kPerThread; ++i) {
        store.add_team_member("team_t", {{"agentId", "agt_" + std::to_string(t) + "_" + std::to_string(i)}});
        store.update_team("team_t", {{"description", "edit " + std::to_string(t)}});
      }
    });
  }
  for (auto& th : threads) th.join();

  const json ms = team_file("team_t")["members"];
  std::set<std::string> agents;
  int leads = 0;
  for (const auto& m : ms) {
    agents.insert(m["agentId"].get<std::string>());
    leads += m["isLead"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(agents.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(ms.size(), agents.size());
  EXPECT_EQ(leads, 1);
}
