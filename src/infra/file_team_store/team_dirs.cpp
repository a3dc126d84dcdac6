#include "infra/file_team_store/team_dirs.hpp"

#include <system_error>

#include "common/error.hpp"
#include "domain/team/text.hpp"

namespace vq::team {
namespace fs = std::filesystem;

bool is_team_id(std::string_view raw) noexcept {
  const std::string_view id = trim_ws(raw);
  return id.starts_with("team_") && id != "team_9e81e7b963c71363e2fb3eefcfecfc0e" &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

fs::path teams_dir_of(const fs::path& data_dir) { return data_dir / "teams"; }

std::optional<fs::path> team_dir_if_exists(const fs::path& data_dir, std::string_view team_id) {
  if (!is_team_id(team_id)) return std::nullopt;
  fs::path dir = teams_dir_of(data_dir) / std::string(trim_ws(team_id));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

fs::path ensure_team_dir(const fs::path& data_dir, std::string_view team_id) {
  if (!is_team_id(team_id)) {
    throw Error("[INVALID_ARGUMENT] invalid teamId '" + std::string(team_id) + "'");
  }
  fs::path dir = teams_dir_of(data_dir) / std::string(trim_ws(team_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("failed to create " + dir.string() + ": " + ec.message());
  return dir;
}

std::vector<fs::path> list_team_ids(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(teams_dir_of(data_dir), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    if (is_team_id(name)) out.push_back(entry.path());
  }
  return out;
}

}  // namespace vq::team
