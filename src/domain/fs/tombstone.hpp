#pragma once
// Deleted-team tombstones: the ids of deleted teams, kept in core/team_tombstones.json
// and cached per file for cheap checks. Ids are trimmed before they are stored or
// compared, so " team_a " and "team_a" name the same team.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vq {

// True when the (trimmed, valid) team id is recorded as deleted. Never fails: a file
// that cannot be loaded counts as holding no tombstones.
bool is_team_deleted(const std::filesystem::path& data_dir, std::string_view team_id) noexcept;

// Records the team id as deleted. Throws vq::Error on an invalid id, or when the
// existing file cannot be read or parsed: it is left untouched rather than replaced
// by a list that would forget the teams it records.
void mark_team_deleted(const std::filesystem::path& data_dir, std::string_view team_id);

// The recorded ids; empty when the file is missing or cannot be loaded (logged).
std::set<std::string> load_team_tombstones(const std::filesystem::path& data_dir);

}  // namespace vq
