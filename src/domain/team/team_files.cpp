#include "domain/team/team_files.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/team/file_io.hpp"

namespace vq::team {
namespace fs = std::filesystem;

std::optional<nlohmann::json> read_team_json(const fs::path& team_dir) {
  const fs::path path = team_dir / "team.json";
  try {
    return parse_json_file_text(path, read_text_file(path, kConfigReadBound));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> team_sort_order(const nlohmann::json& team) {
  if (!team.is_object()) return std::nullopt;
  const auto it = team.find("sortOrder");
  if (it == team.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

nlohmann::json read_agent_json(const fs::path& data_dir, std::string_view agent_id) {
  const auto not_found = [&] {
    return Error("[NOT_FOUND] agent '" + std::string(agent_id) + "' not found");
  };
  if (!agent_id.starts_with("agt_") || !layout::is_plain_segment(agent_id) ||
      agent_id.find("..") != std::string_view::npos) {
    throw not_found();
  }
  const fs::path path = data_dir / "agents" / std::string(agent_id) / "agent.json";
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) throw not_found();
  return parse_json_file_text(path, read_text_file(path, kConfigReadBound));
}

std::int64_t sort_order_after(const std::vector<nlohmann::json>& teams) {
  std::optional<std::int64_t> largest;
  for (const auto& team : teams)
    if (const auto order = team_sort_order(team)) largest = std::max(largest.value_or(*order), *order);
  if (!largest) return 0;
  return *largest == std::numeric_limits<std::int64_t>::max() ? *largest : *largest + 1;
}

void drop_derived_team_keys(nlohmann::json& team) {
  if (!team.is_object()) return;
  for (const char* key : {"activeTaskCount", "pendingTaskCount", "blockedTaskCount", "busyMemberCount", "memberCount",
                          "goals", "playbook"})
    team.erase(key);
}

void save_team_json(const fs::path& team_dir, nlohmann::json& team, TeamSave save) {
  if (save == TeamSave::teams_api) drop_derived_team_keys(team);
  team["updatedAtUnixMs"] = unix_ms();
  write_json_file_atomic(team_dir / "team.json", team);
}

FileLock team_file_lock(const fs::path& team_dir) { return FileLock(team_dir / "team.json"); }

}  // namespace vq::team
