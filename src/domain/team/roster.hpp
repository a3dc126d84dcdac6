#pragma once
// A team's roster and the results of adding or removing a member, as handed to
// agents and to the desktop. Every key is always written; texts may be empty.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vq::team {

struct TeamMember {
  std::string member_id = {};
  std::string team_id = {};
  std::string agent_id = {};
  std::string title = {};
  std::string description = {};
  bool is_lead = false;

  bool operator==(const TeamMember&) const = default;
};

struct TeamRoster {
  std::string team_id = {};
  std::string title = {};
  std::vector<TeamMember> members = {};
};

nlohmann::json write_team_member(const TeamMember& member);
nlohmann::json write_team_roster(const TeamRoster& roster);
nlohmann::json write_member_added(bool added, bool already_member, const TeamMember& member);
nlohmann::json write_member_removed(bool removed, const std::string& team_id,
                                    const std::string& member_id, const std::string& agent_id);

// Lenient readers: each takes from a JSON array only the entries that fit and skips
// the rest, so one odd element never fails the whole list.

// Member entries of a team's "members" array: an element needs a string "id" and a
// string "agentId"; "title"/"description" default to empty; only the literal true
// makes a lead. A value that is not an array gives no entries.
std::vector<TeamMember> read_member_entries(const nlohmann::json& members,
                                            const std::string& team_id);

// The string elements of an "attachmentIds" array, in order.
nlohmann::json slim_attachment_ids(const nlohmann::json& ids);
// For each object of an "attachments" array, a new object with whichever of
// attachmentId, id, name, mimeType, type it holds; objects with none of them and
// non-objects are dropped.
nlohmann::json slim_attachment_entries(const nlohmann::json& attachments);

}  // namespace vq::team
