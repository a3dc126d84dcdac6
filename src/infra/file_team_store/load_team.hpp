#pragma once
// The first step of every operation on one team: find its folder and read team.json.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq {

struct LoadedTeam {
  std::filesystem::path dir;
  nlohmann::json team;  // always an object
};

// Throws vq::Error: "[NOT_FOUND] project group '<id>' not found" (invalid id or no
// folder), "... has no team.json", the reader's text, or "[INVALID_ARGUMENT] project
// group '<id>' team.json is not an object".
LoadedTeam load_team(const std::filesystem::path& data_dir, std::string_view team_id);

// The team's folder, or the not-found failure of load_team.
std::filesystem::path existing_team_dir(const std::filesystem::path& data_dir,
                                        std::string_view team_id);

}  // namespace vq
