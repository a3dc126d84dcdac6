#pragma once
// A team's members: the agents listed in the "members" array of its team.json. One
// member is the lead; with the lead-only flag, adding and removing members is
// reserved to the lead. Every change holds the team's file lock across read, change
// and write, so concurrent changes of one team never lose each other.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/team/roster.hpp"
#include "domain/team/team_files.hpp"

namespace vq {

struct AddTeamMemberResult {
  team::TeamMember member;
  bool already_member = false;
};

struct RemoveTeamMemberResult {
  bool removed = false;
  std::string team_id = {};
  std::string member_id = {};
  std::string agent_id = {};
};

struct AddTeamMemberRequest {
  std::string agent_id = {};
  std::optional<std::string> title = {};
  std::optional<std::string> description = {};
  std::optional<nlohmann::json> position = {};  // {"x":0,"y":0} when absent
  std::optional<std::string> actor_id = {};
  bool lead_only = false;
};

struct RemoveTeamMemberRequest {
  std::optional<std::string> member_id = {};  // wins over agent_id when given
  std::optional<std::string> agent_id = {};
  std::optional<std::string> actor_id = {};
  bool lead_only = false;
};

class FileTeamMemberStore {
 public:
  explicit FileTeamMemberStore(std::filesystem::path data_dir);

  // With a non-empty viewer, the viewer must be a member.
  team::TeamRoster team_roster(const std::string& team_id,
                               const std::optional<std::string>& viewer_agent_id = {}) const;
  AddTeamMemberResult add_team_member(const std::string& team_id, const AddTeamMemberRequest& req) const;
  RemoveTeamMemberResult remove_team_member(const std::string& team_id,
                                            const RemoveTeamMemberRequest& req) const;
  void set_team_lead(const std::string& team_id, const std::string& member_id) const;
  // Patch keys: "title", "description" (texts, trimmed), "agentId" (trimmed, an existing agent),
  // "position" (stored as given). A refused patch writes nothing. Returns the updated member.
  // For the teams API the member is found by its id as given ("[NOT_FOUND] member '<id>' not
  // found"), a title or description that is no text is refused and an agentId that does not
  // begin "agt_" is "[NOT_FOUND] member agent is missing"; for the store's other callers by the
  // trimmed id ("[NOT_FOUND] team member '<id>' not found"), such a title or description is
  // passed over and a blank agentId is "[INVALID_ARGUMENT] agentId must be a non-empty string".
  nlohmann::json update_team_member(const std::string& team_id, const std::string& member_id,
                                    const nlohmann::json& patch,
                                    team::TeamSave save = team::TeamSave::store) const;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vq
