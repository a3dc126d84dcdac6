// Deleting a team: tombstone it, stop the turns of its known sessions, give its other running
// turns a short while to end, then remove its folder. The wait runs on the handler's task.
#include <chrono>
#include <set>

#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "infra/team_db/team_session_index.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kSettleWindow = std::chrono::seconds(3);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);

// The team folder to remove: a real folder that, canonicalised, lies inside the teams folder.
fs::path resolve_project_group_dir(const fs::path& data_dir, const std::string& team_id) {
  const auto dir = layout::team_dir_if_exists(data_dir, team_id);
  if (!dir) throw Error("[NOT_FOUND] project group '" + team_id + "' not found");
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(*dir, ec)) || !fs::is_directory(fs::symlink_status(*dir, ec)))
    throw Error("[INVALID_ARGUMENT] project group directory must be a real directory");
  const fs::path teams = fs::weakly_canonical(layout::teams_dir(data_dir), ec);
  const fs::path canonical = fs::canonical(*dir, ec);
  if (ec || canonical.parent_path() != teams)
    throw Error("[INVALID_ARGUMENT] project group directory escapes teams root");
  return canonical;
}

// Tombstones the team and collects the sessions whose turns are stopped; the folder to remove.
struct Doomed {
  fs::path dir;
  std::set<std::string> sessions;
};

Doomed tombstone_team(const fs::path& data_dir, const std::string& team_id) {
  load_space_team(data_dir, team_id);
  Doomed out{resolve_project_group_dir(data_dir, team_id), {}};
  for (const auto& row : team_db::SqliteTeamSessionIndex(data_dir).list({team_id, std::nullopt}))
    if (!row.session_id.empty()) out.sessions.insert(row.session_id);
  mark_team_deleted(data_dir, team_id);
  return out;
}

}  // namespace

Task<Response> delete_team(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const fs::path data_dir = state ? state->data_dir : fs::path();

  std::optional<Error> failure;
  Doomed doomed;
  try {
    std::function<json()> job = [data_dir, team_id] {
      auto d = tombstone_team(data_dir, team_id);
      json sessions = json::array();
      for (const auto& s : d.sessions) sessions.push_back(s);
      return json{{"dir", d.dir.string()}, {"sessions", sessions}};
    };
    const json found = co_await run_blocking_io("team.delete_load", std::move(job));
    doomed.dir = found["dir"].get<std::string>();
    for (const auto& s : found["sessions"]) doomed.sessions.insert(s.get<std::string>());
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);

  auto turns = state ? std::dynamic_pointer_cast<chat::TurnRuntime>(state->chat) : nullptr;
  if (state && state->chat)
    for (const auto& session_id : doomed.sessions) state->chat->request_chat_stop(session_id);
  if (turns) {
    for (auto& s : turns->active_team_sessions(team_id)) doomed.sessions.insert(std::move(s));
    const auto deadline = std::chrono::steady_clock::now() + kSettleWindow;
    for (;;) {
      std::size_t remaining = 0;
      for (const auto& s : doomed.sessions) remaining += turns->session_has_active_turn(s) ? 1 : 0;
      if (remaining == 0) break;
      if (std::chrono::steady_clock::now() < deadline) {
        co_await rt::sleep(kSettlePoll);
        continue;
      }
      log::warn("velquined_biz::team_service", "team active turns did not settle before directory removal",
                {{"team_id", team_id}, {"remaining", std::to_string(remaining)}});
      break;
    }
  }

  try {
    std::function<json()> job = [dir = doomed.dir, team_id] {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw Error("[INTERNAL] failed to remove project group '" + team_id + "': " + ec.message());
      return json();
    };
    co_await run_blocking_io("team.delete_remove", std::move(job));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  const json result{{"deleted", true}, {"teamId", team_id}};
  publish_team_event(state ? state->events : nullptr, "team.deleted", team_id, result);
  co_return json_response_with_status(200, result);
}

}  // namespace vq::http::team_handlers
