#pragma once
// Teams ("project groups" in messages): one folder per team under the data
// directory's teams folder, described by its team.json. Lists, reads, creates,
// edits, copies and deletes teams, and offers the member operations in JSON form
// (no actor, lead-only flag clear) for the HTTP team API.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/team/team_files.hpp"
#include "infra/file_team_member_store/file_team_member_store.hpp"

namespace vq {

class FileTeamStore {
 public:
  explicit FileTeamStore(std::filesystem::path data_dir);

  // {"teams": [...]}: every team's parsed team.json, by sortOrder (missing last).
  nlohmann::json list_teams() const;
  nlohmann::json get_team(const std::string& team_id) const;
  // `asset_folder`: a folder the caller has already checked (the HTTP API takes only folders
  // outside the data directory); empty for none. `sort_order`: the order the caller computed
  // (the HTTP API counts only the teams it lists); none: `next_sort_order`.
  nlohmann::json create_team(const std::string& title, const std::optional<std::string>& description = {},
                             const std::string& asset_folder = {},
                             std::optional<std::int64_t> sort_order = {}) const;
  // Patch keys: "title", "description" (texts), "enabled" (boolean), "sortOrder"
  // (integer). "playbook" is always dropped, the other derived keys too for the teams API.
  // `asset_folder`, when given, replaces the team's folder (checked by the caller as for create).
  nlohmann::json update_team(const std::string& team_id, const nlohmann::json& patch,
                             const std::optional<std::string>& asset_folder = {},
                             team::TeamSave save = team::TeamSave::store) const;
  // A new team from the source's record; `title`, when given, is stored as it is. `save` and
  // `sort_order` as for update and create.
  nlohmann::json copy_team(const std::string& team_id, const std::optional<std::string>& title = {},
                           team::TeamSave save = team::TeamSave::store,
                           std::optional<std::int64_t> sort_order = {}) const;
  // {"deleted": true, "teamId": id}. Records the tombstone before removing anything.
  nlohmann::json delete_team(const std::string& team_id) const;
  std::int64_t next_sort_order() const;

  nlohmann::json team_roster(const std::string& team_id) const;
  // args: "agentId" (required), "title", "description", "position".
  nlohmann::json add_team_member(const std::string& team_id, const nlohmann::json& args) const;
  // args: "memberId" and/or "agentId".
  nlohmann::json remove_team_member(const std::string& team_id, const nlohmann::json& args) const;
  nlohmann::json update_team_member(const std::string& team_id, const std::string& member_id,
                                    const nlohmann::json& patch) const;
  nlohmann::json set_team_lead(const std::string& team_id, const std::string& member_id) const;

  const FileTeamMemberStore& members() const noexcept { return members_; }
  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  FileTeamMemberStore members_;
};

}  // namespace vq
