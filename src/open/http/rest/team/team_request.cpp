#include "open/http/rest/team/team_request.hpp"
#include "common/json/node.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/json_file.hpp"
#include "common/fs/path_within.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/fs/layout.hpp"
#include "domain/team/file_io.hpp"
#include "domain/team/team_files.hpp"

namespace vq::http {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The parsed file, or none when it does not exist.
std::optional<json> read_optional_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return std::nullopt;
  const std::string text = team::read_text_file(path, kConfigReadBound);
  return team::parse_json_file_text(path, text);
}

std::int64_t sort_key(const json& summary) {
  return team::team_sort_order(summary).value_or(std::numeric_limits<std::int64_t>::max());
}

std::string trimmed_title(const json& summary) {
  const auto it = summary.find("title");
  return it != summary.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : std::string();
}

}  // namespace

json parse_json_body(std::string_view body) {
  try {
    return vq::json::parse_value(body);
  } catch (const std::exception& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
}

std::string trimmed_string_field(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return std::string(trim(it->get_ref<const std::string&>()));
}

bool has_key(const json& value, std::string_view key) { return value.is_object() && value.contains(key); }

void validate_team_record(const json& record, std::string_view team_id) {
  const bool valid = record.is_object() && record.contains("id") && record["id"].is_string() &&
                     record["id"].get_ref<const std::string&>() == team_id && record.contains("title") &&
                     record["title"].is_string() && !record["title"].get_ref<const std::string&>().empty() &&
                     record.contains("members") && record["members"].is_array();
  if (!valid)
    throw Error("[INVALID_ARGUMENT] team.json for " + std::string(team_id) + " is missing id, title, or members");
}

json team_summary(json record) {
  if (!record.is_object()) return record;
  record.erase("playbook");
  const auto members = record.find("members");
  const std::size_t count = members != record.end() && members->is_array() ? members->size() : 0;
  record["activeTaskCount"] = 0;
  record["pendingTaskCount"] = 0;
  record["blockedTaskCount"] = 0;
  record["busyMemberCount"] = 0;
  record["memberCount"] = count;
  record["goals"] = json::array();
  return record;
}

SpaceTeam load_space_team(const fs::path& data_dir, std::string_view team_id) {
  const std::string id(team_id);
  if (trim(team_id).empty()) throw Error("[INVALID_ARGUMENT] teamId is required");
  const auto dir = layout::team_dir_if_exists(data_dir, team_id);
  if (!dir) throw Error("[NOT_FOUND] project group '" + id + "' not found");
  auto record = read_optional_json_file(*dir / "team.json");
  if (!record) throw Error("[INVALID_ARGUMENT] project group '" + id + "' has no team.json");
  validate_team_record(*record, team_id);
  const auto space = record->find("spaceId");
  if (space == record->end() || !space->is_string() || *space != kDefaultSpaceId)
    throw Error("[NOT_FOUND] project group '" + id + "' is not in " + std::string(kDefaultSpaceId));
  return SpaceTeam{*dir, team_summary(std::move(*record))};
}

json saved_team_record(const fs::path& data_dir, std::string_view team_id) {
  json record = load_space_team(data_dir, team_id).summary;
  team::drop_derived_team_keys(record);
  return record;
}

std::vector<json> list_team_summaries(const fs::path& data_dir) {
  std::vector<json> out;
  for (const auto& dir : layout::list_team_ids(data_dir)) {
    auto record = read_optional_json_file(dir / "team.json");
    if (!record) continue;
    const auto id = record->is_object() ? record->find("id") : record->end();
    if (!record->is_object() || id == record->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      continue;
    validate_team_record(*record, id->get_ref<const std::string&>());
    out.push_back(team_summary(std::move(*record)));
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    const auto ka = sort_key(a), kb = sort_key(b);
    if (ka != kb) return ka < kb;
    return trimmed_title(a) < trimmed_title(b);
  });
  return out;
}

std::int64_t next_team_sort_order(const fs::path& data_dir) {
  std::vector<json> teams;
  try {
    teams = list_team_summaries(data_dir);
  } catch (const std::exception&) {
    return 0;  // a listing that fails counts no team
  }
  return team::sort_order_after(teams);
}

std::string resolve_asset_folder(const json* value) {
  if (!value) throw Error("[INVALID_ARGUMENT] assetFolder is required");
  if (!value->is_string()) throw Error("[INVALID_ARGUMENT] assetFolder must be a string");
  const std::string text(trim(value->get_ref<const std::string&>()));
  if (text.empty()) throw Error("[INVALID_ARGUMENT] assetFolder is required");
  if (!text.starts_with('/')) throw Error("[INVALID_ARGUMENT] assetFolder must be an absolute path");
  std::error_code ec;
  const fs::path canonical = fs::canonical(text, ec);
  if (ec) {
    std::error_code st;
    const auto status = fs::status(text, st);
    if (!st && fs::is_regular_file(status)) throw Error("[INVALID_ARGUMENT] assetFolder must be a directory");
    std::error_code meta;
    (void)fs::symlink_status(text, meta);
    if (!meta) throw Error("[INVALID_ARGUMENT] assetFolder is unavailable: " + os_error_text(ec));
    throw Error("[INVALID_ARGUMENT] assetFolder must be an existing directory");
  }
  if (!fs::is_directory(canonical, ec)) throw Error("[INVALID_ARGUMENT] assetFolder must be a directory");
  if (!is_valid_utf8(canonical.native())) throw Error("[INVALID_ARGUMENT] assetFolder is unavailable");
  return canonical.string();
}

bool is_inside_data_root(const fs::path& path, const fs::path& data_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(data_dir, ec);
  if (ec) root = data_dir;
  return path_within(root, path);
}

std::string resolve_outside_asset_folder(const json* value, const fs::path& data_dir) {
  std::string folder = resolve_asset_folder(value);
  if (is_inside_data_root(folder, data_dir))
    throw Error("[INVALID_ARGUMENT] assetFolder must be outside the daemon data root");
  return folder;
}

void publish_team_event(const std::shared_ptr<EventBus>& bus, std::string_view name, std::string_view team_id,
                        const json& result) {
  if (!bus) return;
  json payload = result;
  if (payload.is_object()) {
    payload["teamId"] = team_id;
    payload["projectId"] = team_id;
  }
  bus->publish(new_daemon_event(name, payload));
  bus->publish(new_daemon_event("project_changed", json{{"action", name}, {"project", payload}}));
}

bool is_member_agent_id(std::string_view id) noexcept {
  if (!id.starts_with("agt_")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string normalize_lookup_error(std::string_view message) {
  if (message.find("[NOT_FOUND]") != std::string_view::npos || message.find("not found") != std::string_view::npos)
    return message.starts_with("[NOT_FOUND]") ? std::string(message) : "[NOT_FOUND] " + std::string(message);
  return message.starts_with('[') ? std::string(message) : "[INVALID_ARGUMENT] " + std::string(message);
}

}  // namespace vq::http
