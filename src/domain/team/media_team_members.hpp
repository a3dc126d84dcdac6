#pragma once
// The built-in media content team (researcher, writer, designer, QA, growth) and which of its
// members a tool call belongs to, so a client can show who in the team is at work. A fixed,
// ordered rule table over the tool name and the call's compact JSON arguments.
#include <optional>
#include <string_view>

namespace vq::team {

struct MediaTeamMember {
  std::string_view id;    // "mem-media-researcher", ...
  std::string_view name;  // "选题调研员", ...
  friend bool operator==(const MediaTeamMember&, const MediaTeamMember&) = default;
};

// The first rule that matches; "contains" is a case-sensitive substring test, "is" an exact
// comparison. None when no rule matches.
std::optional<MediaTeamMember> media_team_member_for_tool(std::string_view tool_name, std::string_view arguments_json);

}  // namespace vq::team
