#pragma once
// File access shared by the team store and the team member store: reading a team's
// team.json leniently, its sort order, an agent's agent.json strictly, and saving a
// team file with a fresh change time. Plus the lock that every read-modify-write of
// one team's team.json takes, so concurrent changes never lose each other.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Sets "updatedAtUnixMs" to now and writes team.json in the folder atomically.
// Throws vq::Error with the writer's text.
void save_team_json(const std::filesystem::path& team_dir, nlohmann::json& team);

// The process-wide lock of one team folder, held across read, change and write of
// its team.json (team-level edits, member changes and deletion alike).
std::mutex& team_file_lock(const std::filesystem::path& team_dir);

}  // namespace vq::team
