#pragma once
// Team folder helpers over the data directory.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vq::team {

bool is_team_id(std::string_view id) noexcept;
std::filesystem::path teams_dir_of(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> team_dir_if_exists(const std::filesystem::path& data_dir,
                                                        std::string_view team_id);
std::filesystem::path ensure_team_dir(const std::filesystem::path& data_dir,
                                      std::string_view team_id);
std::vector<std::filesystem::path> list_team_ids(const std::filesystem::path& data_dir);

}  // namespace vq::team
