#include "infra/file_team_store/load_team.hpp"

#include <system_error>

#include "common/error.hpp"
#include "domain/fs/layout.hpp"
#include "domain/team/file_io.hpp"

namespace vq {
namespace fs = std::filesystem;

fs::path existing_team_dir(const fs::path& data_dir, std::string_view team_id) {
  auto dir = layout::team_dir_if_exists(data_dir, team_id);
  if (!dir) throw Error("[NOT_FOUND] project group '" + std::string(team_id) + "' not found");
  return std::move(*dir);
}

LoadedTeam load_team(const fs::path& data_dir, std::string_view team_id) {
  LoadedTeam out{existing_team_dir(data_dir, team_id), {}};
  const fs::path path = out.dir / "team.json";
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    throw Error("[NOT_FOUND] project group '" + std::string(team_id) + "' has no team.json");
  }
  out.team = team::parse_json_file_text(path, team::read_text_file(path, kConfigReadBound));
  if (!out.team.is_object()) {
    throw Error("[INVALID_ARGUMENT] project group '" + std::string(team_id) +
                "' team.json is not an object");
  }
  return out;
}

}  // namespace vq
