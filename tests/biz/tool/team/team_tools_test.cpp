// The Assistant's team management tools and the member tools of every other agent: who may call
// them, which arguments they read, what the approval of a deletion decides and which events a
// change publishes.
#include "biz/tool/team/team_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "biz/team/team_service.hpp"
#include "common/error.hpp"
#include "domain/tool/approval_gate.hpp"
#include "family_fixture.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
using test::call_context;

class FakeTeams final : public team::TeamCatalogService {
 public:
  std::vector<std::string> calls;
  json answer = json{{"ok", true}};
  std::optional<std::string> failure;
  json note(std::string call) {
    calls.push_back(std::move(call));
    if (failure) throw Error(*failure);
    return answer;
  }
  json list_teams() override { return note("list"); }
  json get_team(const std::string& id) override { return note("get " + id); }
  json create_team(const std::string& t, const std::optional<std::string>& d) override {
    return note("create " + t + "|" + d.value_or("-"));
  }
  json update_team(const std::string& id, const json& a) override { return note("update " + id + " " + a.dump()); }
  json copy_team(const std::string& id, const std::optional<std::string>& t) override {
    return note("copy " + id + "|" + t.value_or("-"));
  }
  rt::Task<json> remove_project_group(std::string id) override { co_return note("delete " + id); }
  json team_roster(const std::string& id) override { return note("members " + id); }
  json add_team_member(const std::string& id, const json&) override { return note("add " + id); }
  json remove_team_member(const std::string& id, const json&) override { return note("remove " + id); }
  json update_team_member(const std::string& id, const std::string& m, const json&) override {
    return note("update_member " + id + " " + m);
  }
  json set_team_lead(const std::string& id, const std::string& m) override { return note("lead " + id + " " + m); }
};

struct Management {
  std::shared_ptr<FakeTeams> teams = std::make_shared<FakeTeams>();
  std::shared_ptr<test::RecordingPublisher> bus = std::make_shared<test::RecordingPublisher>();
  std::shared_ptr<const ToolFamily> family(std::shared_ptr<const ToolApprovalGate> gate = nullptr) {
    return std::make_shared<TeamManagementFamily>(TeamManagementServices{teams, bus, std::move(gate)});
  }
};

const auto kAssistant = call_context(" __assistant__ ", std::nullopt, std::nullopt);

TEST(TeamManagementTools, AccessAndArguments) {
  struct Case {
    std::string tool;
    json args;
    std::optional<ToolCallContext> context;
    std::string outcome;
    std::string call;  // what reached the team service, "" for nothing
  } cases[] = {
      {"@velquine.core:team.list", json::object(), std::nullopt,
       "[UNAUTHENTICATED] tool '@velquine.core:team.list' requires a trusted session", ""},
      {"@velquine.core:team.list", json::object(), call_context("agt_x", "agt_x", std::nullopt),
       "[PERMISSION_DENIED] global team management is available only in Assistant context", ""},
      {"@velquine.core:team.get", json{{"teamId", "team_a/b"}}, call_context("team_a", "agt_x", "team_a"),
       "[PERMISSION_DENIED] global team management is available only in Assistant context", ""},
      {"@velquine.core:team.list", json::object(), kAssistant, "ok", "list"},
      {"@velquine.core:team.get", json{{"teamId", "team_a/b"}}, kAssistant,
       "[INVALID_ARGUMENT] teamId must be a team scope id", ""},
      {"@velquine.core:team.get", json{{"teamId", " "}}, kAssistant, "[INVALID_ARGUMENT] teamId is required", ""},
      {"@velquine.core:team.get", json{{"teamId", " team_a "}}, kAssistant, "ok", "get team_a"},
      {"@velquine.core:team.create", json{{"title", "  "}}, kAssistant, "[INVALID_ARGUMENT] title is required", ""},
      {"@velquine.core:team.create", json{{"title", " T "}, {"description", "d"}}, kAssistant, "ok", "create T|d"},
      {"@velquine.core:team.copy", json{{"teamId", "team_a"}}, kAssistant, "ok", "copy team_a|-"},
      {"@velquine.core:team.member.update", json{{"teamId", "team_a"}}, kAssistant,
       "[INVALID_ARGUMENT] memberId is required", ""},
      {"@velquine.core:team.member.set_lead", json{{"teamId", "team_a"}, {"memberId", "mbr_1"}}, kAssistant, "ok",
       "lead team_a mbr_1"},
      {"@velquine.core:team.archive", json::object(), kAssistant,
       "[NOT_FOUND] unknown team management tool: @velquine.core:team.archive", ""},
  };
  test::FamilyRunner runner;
  for (const auto& c : cases) {
    Management m;
    EXPECT_EQ(runner.outcome(m.family(), c.tool, c.args, c.context), c.outcome) << c.tool << " " << c.args;
    EXPECT_EQ(m.teams->calls.empty() ? "" : m.teams->calls.front(), c.call) << c.tool;
  }
}

TEST(TeamManagementTools, ADirectRunWithoutASessionIsNotTrusted) {
  auto direct = kAssistant;
  direct.session_id.reset();
  Management m;
  test::FamilyRunner runner;
  EXPECT_EQ(runner.outcome(m.family(), "@velquine.core:team.list", json::object(), direct),
            "[UNAUTHENTICATED] tool '@velquine.core:team.list' requires a trusted session");
  EXPECT_TRUE(m.teams->calls.empty());
}

TEST(TeamManagementTools, ChangesPublishTheirEventsAndReadsDoNot) {
  test::FamilyRunner runner;
  struct Case {
    std::string tool;
    json args;
    json answer;
    std::vector<std::string> events;
    std::optional<std::string> team;
  } cases[] = {
      {"@velquine.core:team.list", json::object(), json::object(), {}, {}},
      {"@velquine.core:team.member.list", json{{"teamId", "team_a"}}, json::object(), {}, {}},
      {"@velquine.core:team.copy", json{{"teamId", "team_a"}}, json{{"teamId", "team_new"}},
       {"team.created", "project_changed"}, "team_new"},
      {"@velquine.core:team.create", json{{"title", "x"}}, json{{"id", "team_c"}, {"teamId", "team_z"}},
       {"team.created", "project_changed"}, "team_c"},
      {"@velquine.core:team.update", json{{"teamId", "team_a"}, {"title", "n"}}, json::object(),
       {"team.updated", "project_changed"}, "team_a"},
      {"@velquine.core:team.member.add", json{{"teamId", "team_a"}, {"agentId", "agt_1"}}, json::object(),
       {"team.member.updated", "project_changed"}, "team_a"},
  };
  for (const auto& c : cases) {
    Management m;
    m.teams->answer = c.answer;
    const ToolOutput out = runner.run(m.family(), c.tool, c.args, kAssistant);
    ASSERT_TRUE(out.ok) << c.tool << " " << out.message.value_or("");
    EXPECT_EQ(m.bus->names(), c.events) << c.tool;
    if (c.team) {
      EXPECT_EQ(m.bus->payload(0).at("teamId"), *c.team) << c.tool;
    }
  }
  Management failing;
  failing.teams->failure = "[NOT_FOUND] team 'team_a' not found";
  EXPECT_EQ(runner.outcome(failing.family(), "@velquine.core:team.update", json{{"teamId", "team_a"}}, kAssistant),
            "[NOT_FOUND] team 'team_a' not found");
  EXPECT_TRUE(failing.bus->events.empty());
}

TEST(TeamManagementTools, DeletionWaitsForTheUsersApproval) {
  test::FamilyRunner runner;
  Management without_gate;
  const ToolOutput refused =
      runner.run(without_gate.family(), "@velquine.core:team.delete", json{{"teamId", "team_a"}}, kAssistant);
  EXPECT_EQ(refused.message, "[APPROVAL_REQUIRED] team deletion requires an approval gate");
  EXPECT_EQ(refused.value, (json{{"teamId", "team_a"}}));
  EXPECT_TRUE(without_gate.teams->calls.empty());

  // The user denies the waiting approval.
  auto registry = std::make_shared<ApprovalRegistry>();
  auto gate = std::make_shared<ToolApprovalGate>(registry);
  Management m;
  std::string approval_id;
  std::optional<json> target;
  std::thread decider([&] {
    for (int i = 0; i < 2000; ++i) {
      auto pending = registry->list_pending_approvals();
      if (!pending.empty()) {
        approval_id = pending.front().callId;
        target = pending.front().target;
        registry->resolve_pending_approval(pending.front().approvalId, true, std::nullopt);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // A "kind" the model adds to the arguments does not change what the user is asked about.
  const ToolOutput denied = runner.run(m.family(gate), "@velquine.core:team.delete",
                                       json{{"teamId", "team_a"}, {"kind", "x"}}, kAssistant);
  decider.join();
  EXPECT_EQ(approval_id, "call_1");  // the tool-call id of the context
  EXPECT_EQ(target, (json{{"kind", "team"}, {"teamId", "team_a"}}));
  EXPECT_EQ(denied.message, "[APPROVAL_DENIED] user denied deleting team");
  EXPECT_EQ(denied.value, (json{{"teamId", "team_a"}}));
  EXPECT_TRUE(m.teams->calls.empty());
}

class FakeMembers final : public TeamMemberService {
 public:
  std::vector<std::string> calls;
  json roster(const std::string& t, const std::string& a) override {
    calls.push_back("roster " + t + " " + a);
    return json::object();
  }
  json add_member(const std::string& t, const std::optional<std::string>& r, const std::string& a,
                  const std::optional<std::string>& title, const std::optional<std::string>&) override {
    calls.push_back("add " + t + " by " + r.value_or("-") + " " + a + " " + title.value_or("-"));
    return json::object();
  }
  json remove_member(const std::string& t, const std::optional<std::string>& r, const std::optional<std::string>& m,
                     const std::optional<std::string>& a) override {
    calls.push_back("remove " + t + " by " + r.value_or("-") + " " + m.value_or("-") + " " + a.value_or("-"));
    return json::object();
  }
};

TEST(TeamMemberTools, ActOnlyOnTheTrustedTeam) {
  const auto member = call_context("agt_me", "agt_me", "team_a");
  const auto no_agent = call_context("team_a", std::nullopt, "team_a");
  const auto no_team = call_context("agt_me", "agt_me", std::nullopt);
  struct Case {
    std::string tool;
    json args;
    ToolCallContext context;
    std::string outcome, call;
  } cases[] = {
      {"@velquine.core:team.member.list", json::object(), no_team,
       "[FAILED_PRECONDITION] trusted teamId is required for team member tools", ""},
      {"@velquine.core:team.member.list", json{{"teamId", " team_a "}}, member, "ok", "roster team_a agt_me"},
      {"@velquine.core:team.member.list", json{{"teamId", "TEAM_A"}}, member,
       "[PERMISSION_DENIED] cross-team member access is forbidden", ""},
      {"@velquine.core:team.member.list", json::object(), no_agent,
       "[FAILED_PRECONDITION] trusted agentId is required for team member tools", ""},
      {"@velquine.core:team.member.add", json::object(), no_agent, "[INVALID_ARGUMENT] agentId is required", ""},
      {"@velquine.core:team.member.add", json{{"agentId", "agt_2"}, {"title", " 前端 "}}, member, "ok",
       "add team_a by agt_me agt_2 前端"},
      {"@velquine.core:team.member.remove", json{{"memberId", " "}}, member,
       "[INVALID_ARGUMENT] memberId or agentId is required", ""},
      {"@velquine.core:team.member.remove", json{{"memberId", "mbr_1"}, {"agentId", "agt_2"}}, member, "ok",
       "remove team_a by agt_me mbr_1 agt_2"},
  };
  test::FamilyRunner runner;
  for (const auto& c : cases) {
    auto members = std::make_shared<FakeMembers>();
    auto family = std::make_shared<TeamMemberFamily>(members);
    EXPECT_EQ(runner.outcome(family, c.tool, c.args, c.context), c.outcome) << c.tool << " " << c.args;
    EXPECT_EQ(members->calls.empty() ? "" : members->calls.front(), c.call);
  }
}

}  // namespace
}  // namespace vq::tool
