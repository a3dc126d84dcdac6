// Team records and members: list, get, create, update and copy a team; add, remove and lead a
// member. Every route does its file work in one closure on the blocking pool.
#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/team/team_files.hpp"
#include "infra/file_team_member_store/file_team_member_store.hpp"
#include "infra/file_team_store/file_team_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path data_dir_of(const std::shared_ptr<AppState>& state) { return state ? state->data_dir : fs::path(); }
std::shared_ptr<EventBus> bus_of(const std::shared_ptr<AppState>& state) { return state ? state->events : nullptr; }

// The asset folder a request names: none when absent, the empty text for a blank one, else
// the folder checked to lie outside the data directory. An update clears the folder with any
// value that is not a string (null included); a create refuses such a value.
std::optional<std::string> requested_asset_folder(const json& body, const fs::path& data_dir, bool update) {
  const auto asset = body.is_object() ? body.find("assetFolder") : body.end();
  if (asset == body.end()) return std::nullopt;
  if (update && !asset->is_string()) return std::string();
  if (asset->is_string() && trim(asset->get_ref<const std::string&>()).empty()) return std::string();
  return resolve_outside_asset_folder(&*asset, data_dir);
}

std::optional<std::string> non_blank(const json& body, const char* key) {
  std::string v = trimmed_string_field(body, key);
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

Task<Response> list_teams(std::shared_ptr<AppState> state, Request req) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  std::function<json()> work = [dir = data_dir_of(state)] {
    return json{{"spaceAgnostic", true}, {"teams", list_team_summaries(dir)}};
  };
  co_return co_await answer_blocking("team.list", std::move(work));
}

Task<Response> get_team(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  const auto it = query.find("teamId");
  std::string team_id = it == query.end() ? std::string() : it->second;
  std::function<json()> work = [dir = data_dir_of(state), team_id] {
    return load_space_team(dir, team_id).summary;
  };
  co_return co_await answer_blocking("team.get", std::move(work));
}

Task<Response> create_team(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string title = trimmed_string_field(body, "title");
  if (title.empty()) co_return error_json_response("[INVALID_ARGUMENT] title is required");
  if (body.is_object() && body.contains("template") && !body["template"].is_null())
    co_return error_json_response("[INVALID_ARGUMENT] plugin templates are not available; create a blank group");
  std::function<json()> work = [dir = data_dir_of(state), body, title] {
    const std::string folder = requested_asset_folder(body, dir, false).value_or(std::string());
    return FileTeamStore(dir).create_team(title, trimmed_string_field(body, "description"), folder,
                                          next_team_sort_order(dir));
  };
  std::function<void(const json&)> announce = [bus = bus_of(state)](const json& record) {
    publish_team_event(bus, "team.created", record["id"].get<std::string>(), record);
  };
  co_return co_await answer_blocking_then("team.create", std::move(work), std::move(announce));
}

Task<Response> update_team(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  std::function<json()> work = [dir = data_dir_of(state), body, team_id] {
    load_space_team(dir, team_id);  // the id's checks and a team of the default space
    const auto member_id = body.is_object() ? body.find("memberId") : body.end();
    if (member_id != body.end() && member_id->is_string() && !trim(member_id->get_ref<const std::string&>()).empty()) {
      // The member store's checks and lock, as for every other change of a member; it writes
      // nothing when it refuses.
      FileTeamMemberStore(dir).update_team_member(team_id, member_id->get<std::string>(), body,
                                                  vq::team::TeamSave::teams_api);
      return json{{"change", "team.member.updated"}, {"record", saved_team_record(dir, team_id)}};
    }
    // Team fields: a mistyped "enabled" or "sortOrder" is ignored and the rest still saved (the team
    // store refuses them, as the team tools want); a "description" that is no text clears it.
    json patch = body;
    if (patch.is_object()) {
      // A stored team keeps a non-empty title: a blank one would break every later lookup.
      if (patch.contains("title") && trimmed_string_field(patch, "title").empty()) patch.erase("title");
      if (const auto it = patch.find("enabled"); it != patch.end() && !it->is_boolean()) patch.erase(it);
      if (patch.contains("sortOrder") && !vq::team::team_sort_order(patch)) patch.erase("sortOrder");
      if (const auto it = patch.find("description"); it != patch.end() && !it->is_string()) *it = "";
    }
    const auto folder = requested_asset_folder(body, dir, true);
    return json{{"change", "team.updated"},
                {"record", FileTeamStore(dir).update_team(team_id, patch, folder, vq::team::TeamSave::teams_api)}};
  };
  std::optional<Error> failure;
  json out;
  try {
    out = co_await run_blocking_io("team.update", std::move(work));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  publish_team_event(bus_of(state), out["change"].get<std::string>(), team_id, out["record"]);
  co_return json_response_with_status(200, out["record"]);
}

Task<Response> copy_team(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  std::function<json()> work = [dir = data_dir_of(state), body] {
    const std::string team_id = trimmed_string_field(body, "teamId");
    // The source's folder is checked again: a folder gone or inside the data directory fails.
    const json source = load_space_team(dir, team_id).summary;
    if (const auto asset = source.find("assetFolder");
        asset != source.end() && asset->is_string() && !trim(asset->get_ref<const std::string&>()).empty())
      resolve_outside_asset_folder(&*asset, dir);
    // A title that is not blank is kept as sent, blanks around it included.
    std::optional<std::string> title;
    if (non_blank(body, "title")) title = body.at("title").get<std::string>();
    return FileTeamStore(dir).copy_team(team_id, title, vq::team::TeamSave::teams_api, next_team_sort_order(dir));
  };
  co_return co_await answer_blocking("team.copy", std::move(work));
}

Task<Response> add_member(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  AddTeamMemberRequest add;
  add.agent_id = trimmed_string_field(body, "agentId");
  if (add.agent_id.empty()) co_return error_json_response("[INVALID_ARGUMENT] agentId is required");
  add.title = non_blank(body, "title");
  if (const auto d = body.find("description"); d != body.end() && d->is_string()) add.description = d->get<std::string>();
  add.position = body.contains("position") ? body["position"] : json(nullptr);
  add.lead_only = false;
  std::function<json()> work = [dir = data_dir_of(state), team_id, add] {
    const auto added = FileTeamMemberStore(dir).add_team_member(team_id, add);
    auto team = load_space_team(dir, team_id);
    const auto& members = team.summary["members"];
    for (const auto& m : members)
      if (trimmed_string_field(m, "id") == added.member.member_id) return m;
    throw Error("[INTERNAL] added team member is missing from team.json");
  };
  co_return co_await answer_blocking("team.add_member", std::move(work));
}

Task<Response> remove_member(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  RemoveTeamMemberRequest remove;
  remove.member_id = non_blank(body, "memberId");
  remove.agent_id = non_blank(body, "agentId");
  if (!remove.member_id && !remove.agent_id)
    co_return error_json_response("[INVALID_ARGUMENT] memberId or agentId is required");
  std::function<json()> work = [dir = data_dir_of(state), team_id, remove] {
    const auto removed = FileTeamMemberStore(dir).remove_team_member(team_id, remove);
    if (!removed.removed) throw Error("[NOT_FOUND] member '" + remove.member_id.value_or("") + "' not found");
    return load_space_team(dir, team_id).summary;
  };
  co_return co_await answer_blocking("team.remove_member", std::move(work));
}

Task<Response> set_lead(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string member_id = trimmed_string_field(body, "memberId");
  if (team_id.empty() || member_id.empty())
    co_return error_json_response("[INVALID_ARGUMENT] teamId and memberId are required");
  std::function<json()> work = [dir = data_dir_of(state), team_id, member_id] {
    FileTeamMemberStore(dir).set_team_lead(team_id, member_id);
    return load_space_team(dir, team_id).summary;
  };
  co_return co_await answer_blocking("team.set_lead", std::move(work));
}

}  // namespace vq::http::team_handlers
