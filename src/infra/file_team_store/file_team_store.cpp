#include "infra/file_team_store/file_team_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "domain/team/file_io.hpp"
#include "domain/team/team_files.hpp"
#include "infra/file_team_store/load_team.hpp"

namespace vq {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kUnsorted = std::numeric_limits<std::int64_t>::max();

// Writes a new team's team.json; on failure the new folder goes, leaving nothing behind.
void write_new_team(const fs::path& dir, const json& team) {
  try {
    team::write_json_file_atomic(dir / "team.json", team);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
}

// True when `path` is `root` or lies under it (both canonical).
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<std::string> given_text(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

FileTeamStore::FileTeamStore(fs::path data_dir) : data_dir_(data_dir), members_(std::move(data_dir)) {}

json FileTeamStore::list_teams() const {
  std::vector<json> teams;
  for (const auto& dir : layout::list_team_ids(data_dir_)) {
    const fs::path path = dir / "team.json";
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) continue;
    teams.push_back(team::parse_json_file_text(path, team::read_text_file(path, kConfigReadBound)));
  }
  std::stable_sort(teams.begin(), teams.end(), [](const json& a, const json& b) {
    return team::team_sort_order(a).value_or(kUnsorted) < team::team_sort_order(b).value_or(kUnsorted);
  });
  json out = json::object();
  out["teams"] = std::move(teams);
  return out;
}

json FileTeamStore::get_team(const std::string& team_id) const {
  return load_team(data_dir_, team_id).team;
}

std::int64_t FileTeamStore::next_sort_order() const {
  std::vector<json> teams;
  for (const auto& dir : layout::list_team_ids(data_dir_))
    if (auto parsed = team::read_team_json(dir)) teams.push_back(std::move(*parsed));
  return team::sort_order_after(teams);
}

json FileTeamStore::create_team(const std::string& title, const std::optional<std::string>& description,
                                const std::string& asset_folder, std::optional<std::int64_t> sort_order) const {
  const std::string trimmed_title(vq::trim(title));
  if (trimmed_title.empty()) throw Error("[INVALID_ARGUMENT] title is required");
  const std::string id = prefixed_id("team_");
  const fs::path dir = layout::ensure_team_dir(data_dir_, id);
  const std::int64_t now = unix_ms();
  json t = json::object();
  t["id"] = id;
  t["spaceId"] = "space_default";
  t["title"] = trimmed_title;
  t["description"] = description ? std::string(vq::trim(*description)) : "";
  t["sortOrder"] = sort_order ? *sort_order : next_sort_order();
  t["enabled"] = true;
  t["assetFolder"] = asset_folder;
  t["source"] = json{{"kind", "local"}};
  t["members"] = json::array();
  t["createdAtUnixMs"] = now;
  t["updatedAtUnixMs"] = now;
  write_new_team(dir, t);
  return t;
}

json FileTeamStore::update_team(const std::string& team_id, const json& patch,
                                const std::optional<std::string>& asset_folder, team::TeamSave save) const {
  const fs::path dir = existing_team_dir(data_dir_, team_id);
  const FileLock lock = team::team_file_lock(dir);
  LoadedTeam loaded = load_team(data_dir_, team_id);
  if (!patch.is_object()) throw Error("[INVALID_ARGUMENT] project is not an object");
  json& t = loaded.team;
  t.erase("playbook");
  for (const char* key : {"title", "description"}) {
    const auto it = patch.find(key);
    if (it != patch.end() && it->is_string()) {
      t[key] = std::string(vq::trim(it->get_ref<const std::string&>()));
    }
  }
  if (const auto it = patch.find("enabled"); it != patch.end()) {
    if (!it->is_boolean()) throw Error("[INVALID_ARGUMENT] enabled must be a boolean");
    t["enabled"] = *it;
  }
  if (const auto it = patch.find("sortOrder"); it != patch.end()) {
    const auto order = team::team_sort_order(json{{"sortOrder", *it}});
    if (!order) throw Error("[INVALID_ARGUMENT] sortOrder must be an integer");
    t["sortOrder"] = *order;
  }
  if (asset_folder) t["assetFolder"] = *asset_folder;
  team::save_team_json(loaded.dir, t, save);
  return t;
}

json FileTeamStore::copy_team(const std::string& team_id, const std::optional<std::string>& title,
                              team::TeamSave save, std::optional<std::int64_t> sort_order) const {
  const LoadedTeam source = load_team(data_dir_, team_id);

  // An asset folder inside the teams folder belongs to the source team; only an
  // outside folder is shared with the copy.
  std::string asset_folder;
  if (const auto it = source.team.find("assetFolder"); it != source.team.end() && it->is_string()) {
    const fs::path asset(std::string(vq::trim(it->get_ref<const std::string&>())));
    std::error_code ec;
    if (!asset.empty() && fs::is_directory(asset, ec)) {
      const fs::path real = fs::canonical(asset, ec);
      std::error_code ec2;
      const fs::path teams = fs::canonical(layout::teams_dir(data_dir_), ec2);
      if (!ec && !ec2 && !is_within(real, teams)) asset_folder = real.string();
    }
  }

  const std::string id = prefixed_id("team_");
  const fs::path dir = layout::ensure_team_dir(data_dir_, id);
  json copy = source.team;
  const std::int64_t now = unix_ms();
  copy.erase("playbook");
  if (save == team::TeamSave::teams_api) team::drop_derived_team_keys(copy);
  copy["id"] = id;
  copy["spaceId"] = "space_default";
  copy["assetFolder"] = asset_folder;
  try {
    copy["sortOrder"] = sort_order ? *sort_order : next_sort_order();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  copy["createdAtUnixMs"] = now;
  copy["updatedAtUnixMs"] = now;
  if (title) copy["title"] = *title;
  if (auto it = copy.find("members"); it != copy.end() && it->is_array()) {
    for (auto& m : *it) {
      if (!m.is_object()) continue;
      m["id"] = prefixed_id("mbr_");
      m["teamId"] = id;
    }
  }
  write_new_team(dir, copy);
  return copy;
}

json FileTeamStore::delete_team(const std::string& team_id) const {
  const fs::path found = existing_team_dir(data_dir_, team_id);
  const FileLock lock = team::team_file_lock(found);
  const LoadedTeam loaded = load_team(data_dir_, team_id);
  const std::string id(vq::trim(team_id));
  if (loaded.dir.filename() != id) throw Error("[INVALID_ARGUMENT] invalid project group directory");

  std::error_code ec;
  const fs::file_status st = fs::symlink_status(loaded.dir, ec);
  if (ec) {
    throw Error("[NOT_FOUND] project group '" + team_id + "' not found: " + os_error_text(ec));
  }
  if (fs::is_symlink(st) || !fs::is_directory(st)) {
    throw Error("[INVALID_ARGUMENT] project group directory must be a real directory");
  }
  const fs::path teams = fs::canonical(layout::teams_dir(data_dir_), ec);
  if (ec) throw Error("[INTERNAL] cannot resolve teams directory: " + os_error_text(ec));
  const fs::path real = fs::canonical(loaded.dir, ec);
  if (ec) throw Error("[INTERNAL] cannot resolve project group directory: " + os_error_text(ec));
  if (real.parent_path() != teams || real.filename() != id) {
    throw Error("[INVALID_ARGUMENT] project group directory escapes teams root");
  }

  mark_team_deleted(data_dir_, id);
  fs::remove_all(real, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error("[INTERNAL] failed to remove project group '" + team_id + "': " + os_error_text(ec));
  }
  json out = json::object();
  out["deleted"] = true;
  out["teamId"] = team_id;
  return out;
}

json FileTeamStore::team_roster(const std::string& team_id) const {
  return team::write_team_roster(members_.team_roster(team_id));
}

json FileTeamStore::add_team_member(const std::string& team_id, const json& args) const {
  const auto agent = given_text(args, "agentId");
  const std::string agent_id = agent ? std::string(vq::trim(*agent)) : std::string();
  if (agent_id.empty()) throw Error("[INVALID_ARGUMENT] agentId is required");
  AddTeamMemberRequest req;
  req.agent_id = agent_id;
  req.title = given_text(args, "title");
  req.description = given_text(args, "description");
  if (args.is_object()) {
    if (const auto it = args.find("position"); it != args.end()) req.position = *it;
  }
  const auto result = members_.add_team_member(team_id, req);
  return team::write_member_added(!result.already_member, result.already_member, result.member);
}

json FileTeamStore::remove_team_member(const std::string& team_id, const json& args) const {
  RemoveTeamMemberRequest req;
  req.member_id = given_text(args, "memberId");
  req.agent_id = given_text(args, "agentId");
  const auto blank = [](const std::optional<std::string>& v) {
    return !v || vq::trim(*v).empty();
  };
  if (blank(req.member_id) && blank(req.agent_id)) {
    throw Error("[INVALID_ARGUMENT] memberId or agentId is required");
  }
  const auto r = members_.remove_team_member(team_id, req);
  return team::write_member_removed(r.removed, r.team_id, r.member_id, r.agent_id);
}

json FileTeamStore::update_team_member(const std::string& team_id, const std::string& member_id,
                                       const json& patch) const {
  return members_.update_team_member(team_id, member_id, patch);
}

json FileTeamStore::set_team_lead(const std::string& team_id, const std::string& member_id) const {
  members_.set_team_lead(team_id, member_id);
  json out = json::object();
  out["teamId"] = team_id;
  out["memberId"] = member_id;
  out["isLead"] = true;
  return out;
}

}  // namespace vq
