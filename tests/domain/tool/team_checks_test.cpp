// The shared checks of the team-facing tools: argument readers, the automation team rule, file
// scope normalisation and overlap, and the team events.
#include "domain/tool/team_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/event/event_publisher.hpp"
#include "domain/fs/layout.hpp"
#include "support/error_of.hpp"

namespace vq {
namespace {

using nlohmann::json;
using test::error_of;

TEST(TeamChecks, TeamScopeIds) {
  struct Case {
    std::string id;
    bool scope;
  } cases[] = {{"team_", true},          {"  team_abc  ", true},  {"team_a/b", false},
               {"team_a\\b", false},     {"team_a..b", false},    {"Team_x", false},
               {"team_...", false},      {"agt_x", false},        {"team_9e81e7b963c71363e2fb3eefcfecfc0e", false}};
  for (const auto& c : cases) EXPECT_EQ(layout::is_team_scope_id(c.id), c.scope) << c.id;
}

TEST(TeamChecks, ArgumentReaders) {
  EXPECT_EQ(optional_trimmed_string(json{{"k", "  v "}}, "k"), "v");
  EXPECT_EQ(optional_trimmed_string(json{{"k", "   "}}, "k"), std::nullopt);
  EXPECT_EQ(optional_trimmed_string(json{{"k", 3}}, "k"), std::nullopt);
  EXPECT_EQ(optional_trimmed_string(json::array({"k"}), "k"), std::nullopt);

  struct Case {
    json args;
    std::string error;
  } cases[] = {{json{{"teamId", 7}}, "[INVALID_ARGUMENT] teamId is required"},
               {json{{"teamId", "  "}}, "[INVALID_ARGUMENT] teamId is required"},
               {json{{"teamId", "team_a/b"}}, "[INVALID_ARGUMENT] teamId must be a team scope id"},
               {json{{"teamId", " team_a "}}, "<no error>"}};
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { require_team_scope_id(c.args); }), c.error) << c.args;
  EXPECT_EQ(require_team_scope_id(json{{"teamId", " team_a "}}), "team_a");
  EXPECT_EQ(error_of([] { require_team_id(std::nullopt); }), "[INVALID_ARGUMENT] teamId is required");

  struct Limit {
    json args;
    std::uint32_t limit;
  } limits[] = {{json::object(), 50},         {json{{"limit", 0}}, 1},    {json{{"limit", 1000}}, 200},
                {json{{"limit", -3}}, 50},    {json{{"limit", "5"}}, 50}, {json{{"limit", 7}}, 7},
                {json{{"limit", 2.5}}, 50}};
  for (const auto& l : limits) EXPECT_EQ(read_page_limit(l.args), l.limit) << l.args;
}

TEST(TeamChecks, AutomationTeam) {
  const AutomationScope member{"team_a", "agt_1", "s1", std::nullopt, false};
  const AutomationScope assistant{std::nullopt, "agt_2", "s2", std::nullopt, true};
  const AutomationScope loose{std::nullopt, "agt_3", "s3", std::nullopt, false};
  struct Case {
    std::optional<AutomationScope> scope;
    json args;
    std::string outcome;  // the team, "-" for none, or the error
  } cases[] = {
      {std::nullopt, json::object(), "[UNAUTHENTICATED] automation tool requires a trusted session"},
      {member, json::object(), "team_a"},
      {member, json{{"teamId", " team_a "}}, "team_a"},
      {member, json{{"teamId", "team_b"}}, "[PERMISSION_DENIED] cross-team automation access is forbidden"},
      {member, json{{"teamId", ""}}, "[INVALID_ARGUMENT] teamId must be a team scope ID"},
      {member, json{{"teamId", 5}}, "team_a"},
      {assistant, json::object(), "-"},
      {assistant, json{{"teamId", "team_b"}}, "team_b"},
      {loose, json::object(), "[PERMISSION_DENIED] automation access requires a trusted team or Assistant context"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      const auto team = resolve_automation_team(c.scope, c.args).team_id;
      outcome = team.value_or("-");
    } catch (const Error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.args;
  }
}

TEST(TeamChecks, FileScopes) {
  EXPECT_EQ(normalize_file_scope("./././src/"), "src");
  EXPECT_EQ(normalize_file_scope("a/.../b"), "a/.../b");
  EXPECT_EQ(normalize_file_scope(" / "), "");
  EXPECT_EQ(normalize_file_scope("*"), "*");
  EXPECT_EQ(error_of([] { normalize_file_scope(" a/../b"); }),
            "[INVALID_ARGUMENT] fileScope contains path traversal: ' a/../b'");
  EXPECT_EQ(normalize_file_scope(" ./src/ "), "src");
  EXPECT_EQ(normalize_file_scope("/a/b//"), "a/b");
  for (const std::string& nul : {std::string("src\0/../etc", 11), std::string("\0", 1), std::string("a\0b", 3)})
    EXPECT_EQ(error_of([&] { normalize_file_scope(nul); }), "[INVALID_ARGUMENT] fileScope contains a NUL character");
  EXPECT_EQ(normalize_file_scopes({"a/../b", "src/", "..", std::string("x\0", 2)}), std::vector<std::string>{"src"});

  using L = std::vector<std::string>;
  struct Case {
    L a, b;
    bool overlap;
  } cases[] = {{L{"*"}, L{"x"}, true},        {L{"./"}, L{"x"}, true},      {L{"a/../b"}, L{"*"}, false},
               {L{"src"}, L{"src/a"}, true},  {L{"src/a"}, L{"src/ab"}, false}, {L{}, L{"*"}, false},
               {L{"docs"}, L{"src"}, false},  {L{"src/a/"}, L{"./src/a"}, true}, {L{"src/app"}, L{"src"}, true},
               {L{"a", "b"}, L{"c", "b/x"}, true}};
  for (const auto& c : cases) EXPECT_EQ(file_scopes_overlap(c.a, c.b), c.overlap);
}

class Recorder final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override { events.push_back(std::move(event)); }
  std::vector<DaemonEvent> events;
};

TEST(TeamChecks, TeamEventsAreFollowedByProjectChanged) {
  Recorder bus;
  publish_team_event(&bus, "team.updated", std::string("team_a"), json{{"title", "x"}, {"teamId", "old"}});
  publish_team_event(&bus, "team.created", std::nullopt, json{{"title", "y"}});
  ASSERT_EQ(bus.events.size(), 4u);
  EXPECT_EQ(bus.events[0].event, "team.updated");
  const auto payload = [&](std::size_t i) { return json::parse(bus.events[i].payloadJson); };
  EXPECT_EQ(payload(0), (json{{"title", "x"}, {"teamId", "team_a"}, {"projectId", "team_a"}}));
  EXPECT_EQ(bus.events[1].event, "project_changed");
  EXPECT_EQ(payload(1), (json{{"action", "team.updated"}, {"project", payload(0)}}));
  EXPECT_EQ(payload(2), (json{{"title", "y"}}));
  EXPECT_EQ(payload(3).at("action"), "team.created");
}

}  // namespace
}  // namespace vq
