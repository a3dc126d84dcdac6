#include "open/http/rest/bundles_api.hpp"

#include "biz/extension/bundle_service.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;
using StatePtr = std::shared_ptr<AppState>;

Response unauthorized() { return json_response_with_status(401, json{{"error", "unauthorized"}}); }

std::shared_ptr<extension::BundleService> require_bundles(const StatePtr& state) {
  if (!state->bundles) throw Error("[UNAVAILABLE] bundle service is not running");
  return state->bundles;
}

// Runs a bundle operation on the blocking pool: 200 with its value, or its failure.
rt::Task<Response> bundle_job(std::string label, std::function<json()> work) {
  std::optional<std::string> failure;
  try {
    auto pending = run_blocking_io(std::move(label), std::move(work));
    json value = co_await std::move(pending);
    co_return json_response_with_status(200, value);
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return error_json_response(*failure);
}

std::optional<std::string> first_text(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

rt::Task<Response> list_bundles(StatePtr state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return unauthorized();
  std::string search;
  if (auto q = query.find("q"); q != query.end()) {
    search = q->second;
  } else if (auto s = query.find("search"); s != query.end()) {
    search = s->second;
  }
  std::function<json()> work = [state, search] { return require_bundles(state)->list(search); };
  co_return co_await bundle_job("http.bundles.list", std::move(work));
}

rt::Task<Response> preview_bundle(StatePtr state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return unauthorized();
  json body;
  if (!req.body.empty()) {
    try {
      body = vq::json::parse_value(req.body);
    } catch (const std::exception& e) {
      co_return error_json_response(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
    }
  }
  std::optional<std::string> source = first_text(body, {"source", "id", "bundleId"});
  if (!source) {
    for (const char* key : {"source", "id", "bundleId"}) {
      if (auto it = query.find(key); it != query.end()) {
        source = it->second;
        break;
      }
    }
  }
  std::function<json()> work = [state, source = source.value_or("")] {
    return require_bundles(state)->preview(source);
  };
  co_return co_await bundle_job("http.bundles.preview", std::move(work));
}

rt::Task<Response> install_bundle(StatePtr state, Request req) {
  if (!check_request_token(req.headers, QueryMap{})) co_return unauthorized();
  json body;
  try {
    body = vq::json::parse_value(req.body);
  } catch (const std::exception& e) {
    co_return error_json_response(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
  std::function<json()> work = [state, body] {
    json result = require_bundles(state)->install(body);
    if (result.is_object()) result["loaded"] = true;
    return result;
  };
  co_return co_await bundle_job("http.bundles.install", std::move(work));
}

rt::Task<Response> remove_bundle(StatePtr state, Request req) {
  if (!check_request_token(req.headers, QueryMap{})) co_return unauthorized();
  json body;
  try {
    body = vq::json::parse_value(req.body);
  } catch (const std::exception& e) {
    co_return json_response_with_status(
        400, json{{"bundleId", ""},
                  {"errorMessage", std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what()},
                  {"success", false}});
  }
  std::optional<std::string> failure;
  try {
    auto pending = run_blocking_io("http.bundles.remove", [state, body] {
      auto [status, answer] = require_bundles(state)->remove(body);
      return json{{"status", status}, {"answer", std::move(answer)}};
    });
    json outcome = co_await std::move(pending);
    co_return json_response_with_status(outcome["status"].get<unsigned>(), outcome["answer"]);
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return error_json_response(*failure);
}

rt::Task<Response> mcp_config(StatePtr, Request) {
  co_return json_response_with_status(200, json{{"mcpServers", json::object()}, {"servers", json::array()}});
}

rt::Task<Response> list_skill_channels(StatePtr, Request) { co_return json_response_with_status(200, json::array()); }

rt::Task<Response> save_skill_channels(StatePtr, Request req) {
  json body = vq::json::parse_value_or_discarded(req.body);
  if (body.is_discarded()) body = nullptr;
  co_return json_response_with_status(200, body);
}

rt::Task<Response> list_asset_flows(StatePtr, Request) {
  co_return json_response_with_status(200, json{{"flows", json::array()}});
}

}  // namespace

RouteSet bundles_api_routes() {
  RouteSet s;
  for (const std::string p : {"/api/v1/plugins", "/api/v1/extensions"}) {
    s.get_post(p + "/bundles/list", list_bundles);
    if (p == "/api/v1/plugins") s.get_post(p + "/market", list_bundles);
    s.get_post(p + "/bundles/preview", preview_bundle)
        .post(p + "/bundles/install", install_bundle)
        .post(p + "/bundles/remove", remove_bundle)
        .get_post(p + "/mcp/config", mcp_config);
  }
  s.get("/api/v1/extensions/skills/channels", list_skill_channels)
      .post("/api/v1/extensions/skills/channels/save", save_skill_channels)
      .get_post("/api/v1/extensions/assetflow/list", list_asset_flows)
      .refuse_with([](const Request&) { return unauthorized(); });
  return s;
}

}  // namespace vq::http
