#include "open/http/rest/spaces_api.hpp"
#include "common/json/node.hpp"

#include <nlohmann/json.hpp>

#include "biz/services/space_capability_service.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "open/http/rest/json_body.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {
namespace {

// The snapshot answered with 200, or the failure through the REST error mapping. The snapshot
// shows provider settings and MCP commands, so the token is asked for like everywhere else.
Task<Response> answer_snapshot(std::shared_ptr<AppState> state, Request req, std::string space_id) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  auto service = state ? state->space_capabilities : nullptr;
  if (!service) co_return error_json_response("[UNAVAILABLE] space capability service is not running");
  std::string failure;
  try {
    auto job = run_blocking_io("rest.space_capabilities", [service, space_id] { return service->snapshot_json(space_id); });
    co_return json_response_with_status(200, co_await std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return error_json_response(failure);
}

Task<Response> capabilities_of_space(std::shared_ptr<AppState> state, Request req) {
  std::string space_id(req.param("space_id"));
  if (trim(space_id).empty()) space_id = "default";
  return answer_snapshot(std::move(state), std::move(req), std::move(space_id));
}

Task<Response> capabilities_of_default(std::shared_ptr<AppState> state, Request req) {
  return answer_snapshot(std::move(state), std::move(req), "default");
}

using nlohmann::json;

constexpr std::string_view kSpaceId = "space_default";

// The user file's object; none when it is missing. Throws vq::Error with the read and parse texts.
std::optional<json> read_user_file(const std::filesystem::path& data_dir) {
  const auto path = layout::user_profile_path(data_dir);
  std::error_code ec;
  const auto text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw Error("[STORAGE] failed to read " + path.string() + ": " + os_error_text(ec));
  }
  if (trim(*text).empty()) throw Error("[INVALID_ARGUMENT] failed to parse " + path.string() + ": empty file");
  json value;
  try {
    value = vq::json::parse_value(*text);
  } catch (const std::exception& e) {
    throw Error("[INVALID_ARGUMENT] failed to parse " + path.string() + ": " + e.what());
  }
  if (!value.is_object()) throw Error("[INVALID_ARGUMENT] core/user.json is not an object");
  return value;
}

// "spaceName" of the user file, else the data folder's own name.
std::string display_name(const std::filesystem::path& data_dir, const std::optional<json>& user) {
  if (user) {
    if (const auto it = user->find("spaceName"); it != user->end() && it->is_string()) {
      std::string name(trim(it->get_ref<const std::string&>()));
      if (!name.empty()) return name;
    }
  }
  const std::string last = data_dir.filename().empty() ? data_dir.parent_path().filename().string()
                                                       : data_dir.filename().string();
  return is_valid_utf8(last) ? std::string(trim(last)) : std::string();
}

json space_record(const std::string& name) { return json{{"id", kSpaceId}, {"name", name}}; }

Task<Response> space_list(std::shared_ptr<AppState> state, Request req) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  std::function<json()> work = [data_dir = state->data_dir] {
    return json{{"spaces", json::array({space_record(display_name(data_dir, read_user_file(data_dir)))})}};
  };
  std::string failure;
  try {
    auto task = run_blocking_io("http.space.list", std::move(work));
    co_return json_response_with_status(200, co_await std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json_error_response(500, failure);
}

// The outcome of an ensure on the blocking pool: the status with its body.
json ensure_space(const std::filesystem::path& data_dir, const std::string& space_id, const std::string& name) {
  auto fail = [](unsigned status, std::string message) { return json{{"status", status}, {"error", std::move(message)}}; };
  std::optional<json> user;
  try {
    user = read_user_file(data_dir);
  } catch (const Error& e) {
    return fail(500, e.what());
  }
  if (space_id.empty()) {
    if (name == display_name(data_dir, user)) return json{{"status", 200}, {"space", space_record(name)}};
    return fail(409, "[CONFLICT] only space_default exists; creating another space is not supported");
  }
  try {
    user = read_user_file(data_dir);
  } catch (const Error& e) {
    return fail(500, e.what());
  }
  json document = user ? *user : json::object();
  document["spaceName"] = name;
  try {
    AtomicWriteOptions options = AtomicWriteOptions::storage();
    atomic_write_file(layout::user_profile_path(data_dir), document.dump(2), options);
  } catch (const std::exception& e) {
    return fail(500, std::string("[STORAGE] ") + e.what());
  }
  return json{{"status", 200}, {"space", space_record(name)}};
}

Task<Response> space_ensure(std::shared_ptr<AppState> state, Request req) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  json body;
  try {
    body = vq::json::parse_value(req.body);
  } catch (const std::exception& e) {
    co_return json_error_response(400, std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
  if (!body.is_object()) co_return json_error_response(400, "[INVALID_ARGUMENT] space ensure body must be an object");
  auto text = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : std::string();
  };
  const std::string space_id = text("spaceId");
  if (!space_id.empty() && space_id != kSpaceId)
    co_return json_error_response(404, "[NOT_FOUND] space does not exist: " + space_id);
  const std::string name = text("name");
  if (name.empty()) co_return json_error_response(400, "[INVALID_ARGUMENT] name is required");
  std::function<json()> work = [data_dir = state->data_dir, space_id, name] { return ensure_space(data_dir, space_id, name); };
  std::string failure;
  try {
    auto task = run_blocking_io("http.space.ensure", std::move(work));
    const json outcome = co_await std::move(task);
    if (outcome.contains("space")) co_return json_response_with_status(200, outcome["space"]);
    co_return json_error_response(outcome["status"].get<unsigned>(), outcome["error"].get<std::string>());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json_error_response(500, failure);
}

}  // namespace

RouteSet space_api_routes() {
  RouteSet s;
  s.get("/api/v1/space/list", space_list).post("/api/v1/space/ensure", space_ensure);
  return s;
}

RouteSet space_capability_routes() {
  RouteSet s;
  s.get("/api/v1/spaces/{space_id}/capabilities", capabilities_of_space)
      .get("/api/v1/spaces/capabilities", capabilities_of_default)
      .get("/api/rpc/space/capabilities/get", capabilities_of_default);
  return s;
}

}  // namespace vq::http
