#pragma once
// File access shared by the team store and the team member store: reading a team's
// team.json leniently, its sort order, an agent's agent.json strictly, and saving a
// team file with a fresh change time. Plus the lock that every read-modify-write of
// one team's team.json takes, so concurrent changes never lose each other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs/file_lock.hpp"

namespace vq::team {

// The parsed team.json of a team folder; nullopt when the file is missing, unreadable
// or not JSON (a broken team looks absent rather than failing a listing).
std::optional<nlohmann::json> read_team_json(const std::filesystem::path& team_dir);

// "sortOrder" as a signed 64-bit integer; nullopt when missing, not an integer or out
// of range.
std::optional<std::int64_t> team_sort_order(const nlohmann::json& team);

// The parsed agent.json of an agent. Throws vq::Error "[NOT_FOUND] agent '<id>' not
// found" for an id that is not an agent id or has no agent.json, or the reader's
// text when the file cannot be read or parsed.
nlohmann::json read_agent_json(const std::filesystem::path& data_dir, std::string_view agent_id);

// One more than the largest "sortOrder" among `teams`; 0 when none has one. The largest possible
// order stays as it is.
std::int64_t sort_order_after(const std::vector<nlohmann::json>& teams);

// The keys a team summary derives from the record ("activeTaskCount", "pendingTaskCount",
// "blockedTaskCount", "busyMemberCount", "memberCount", "goals") and "playbook": a save of the teams
// API never stores them.
void drop_derived_team_keys(nlohmann::json& team);

// Who saves: the team store on its own (its callers' rules, as the team tools use them) or the teams
// API, whose every save also drops the derived keys.
enum class TeamSave { store, teams_api };

// Sets "updatedAtUnixMs" to now and writes team.json in the folder atomically.
// Throws vq::Error with the writer's text.
void save_team_json(const std::filesystem::path& team_dir, nlohmann::json& team, TeamSave save = TeamSave::store);

// The lock of the folder's team.json, held across read, change and write of it (team-level
// edits, member changes and deletion alike).
FileLock team_file_lock(const std::filesystem::path& team_dir);

}  // namespace vq::team
