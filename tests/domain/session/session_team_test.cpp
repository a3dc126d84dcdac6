// A session's team: the metadata's team first (where a member's session keeps it, its project
// being the member's agent), then a project id that is a team's.
#include "domain/session/session_team.hpp"

#include <gtest/gtest.h>

namespace vq::session {
namespace {

TEST(SessionTeam, MetadataFirstThenTheProject) {
  const auto meta = [](std::optional<std::string> team) {
    SessionMetadata m;
    m.team_id = std::move(team);
    return std::optional<SessionMetadata>(m);
  };
  const struct {
    const char* what;
    std::optional<SessionMetadata> metadata;
    std::optional<std::string> project;
    std::optional<std::string> team;
  } rows[] = {
      {"member", meta("team_a"), "agt_member", "team_a"},
      {"member, trimmed", meta(" team_a "), "agt_member", "team_a"},
      {"opened on the team", std::nullopt, "team_b", "team_b"},
      {"metadata wins", meta("team_a"), "team_b", "team_a"},
      {"metadata without a team", meta(std::nullopt), " team_b ", "team_b"},
      {"no team id in the metadata", meta("agt_x"), "agt_member", std::nullopt},
      {"plain session", std::nullopt, "agt_member", std::nullopt},
      {"no project", std::nullopt, std::nullopt, std::nullopt},
      {"blank", meta("  "), "  ", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(session_team(r.metadata, r.project), r.team) << r.what;
}

}  // namespace
}  // namespace vq::session
