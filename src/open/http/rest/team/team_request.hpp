#pragma once
// Request helpers of the team API routes and the team record as those routes read and write it:
// loading a team of the default space, listing, sort order, the asset folder check, saving, and
// announcing a change on the event bus. The file helpers block; routes call them on the pool.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
class EventBus;
}

namespace vq::http {

inline constexpr std::string_view kDefaultSpaceId = "space_default";

// The whole body as one JSON value; throws "[INVALID_ARGUMENT] invalid JSON request: <reader message>"
// (an empty body included).
nlohmann::json parse_json_body(std::string_view body);
// The key's text with Unicode white space trimmed, when `value` is an object and the member a
// string; otherwise "".
std::string trimmed_string_field(const nlohmann::json& value, std::string_view key);
// True when `value` is an object holding `key` (any value, null included).
bool has_key(const nlohmann::json& value, std::string_view key);

struct SpaceTeam {
  std::filesystem::path dir;
  nlohmann::json summary;
};

// The team folder and summary of an existing team of the default space. Throws "[INVALID_ARGUMENT]
// teamId is required", "[NOT_FOUND] project group '<id>' not found", "... has no team.json", the
// reader's text, the valid-record failure or "... is not in space_default".
SpaceTeam load_space_team(const std::filesystem::path& data_dir, std::string_view team_id);
// The record as team.json holds it (no derived keys) of a team load_space_team finds; throws
// what that throws.
nlohmann::json saved_team_record(const std::filesystem::path& data_dir, std::string_view team_id);
// Throws "[INVALID_ARGUMENT] team.json for <id> is missing id, title, or members".
void validate_team_record(const nlohmann::json& record, std::string_view team_id);
// The record without "playbook" and with the derived counters set.
nlohmann::json team_summary(nlohmann::json record);
// Every team's summary by sortOrder (missing last), then trimmed title; a broken record fails it all.
std::vector<nlohmann::json> list_team_summaries(const std::filesystem::path& data_dir);
// The order of a new or copied team: one more than the largest among the teams the listing shows;
// 0 when none has one or the listing fails.
std::int64_t next_team_sort_order(const std::filesystem::path& data_dir);
// The canonical folder named by an `assetFolder` value (nullptr: key absent). Throws the
// asset-folder messages; never creates the folder.
std::string resolve_asset_folder(const nlohmann::json* value);
bool is_inside_data_root(const std::filesystem::path& path, const std::filesystem::path& data_dir);
// resolve_asset_folder, then refuses a folder inside the data directory.
std::string resolve_outside_asset_folder(const nlohmann::json* value, const std::filesystem::path& data_dir);
// The change's envelope (payload: the result with teamId and projectId) and "project_changed".
void publish_team_event(const std::shared_ptr<EventBus>& bus, std::string_view name, std::string_view team_id,
                        const nlohmann::json& result);
// "agt_" followed by ASCII letters, digits, "-" and "_" only: an id that names an agent folder.
bool is_member_agent_id(std::string_view agent_id) noexcept;
// Gives a lookup failure a bracketed code.
std::string normalize_lookup_error(std::string_view message);

}  // namespace vq::http
