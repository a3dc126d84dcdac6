#include "open/http/rest/vault_api.hpp"
#include "common/json/node.hpp"

#include "biz/services/vault_sync_service.hpp"
#include "common/error.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;

Response vault_failure(unsigned status, std::string_view message) {
  return json_response_with_status(status, json{{"success", false}, {"error", message}});
}

Response vault_unauthorized() {
  return vault_failure(401, "unauthorized: invalid or missing authorization token or cookie");
}

bool is_task_failure(std::string_view message) { return message.starts_with("[INTERNAL] blocking io task '"); }

Task<Response> get_vault_sync(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return vault_unauthorized();
  std::function<json()> work = [vault = state->vault] {
    if (!vault) throw Error("[UNAVAILABLE] vault service is not running");
    auto envelope = vault->read_vault_sync();
    return envelope ? *envelope : json(nullptr);
  };
  std::string failure;
  try {
    auto task = run_blocking_io("http.vault.get", std::move(work));
    json envelope = co_await std::move(task);
    co_return json_response_with_status(200, json{{"success", true}, {"vault", std::move(envelope)}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return vault_failure(500, failure);
}

Task<Response> save_vault_sync(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return vault_unauthorized();
  json payload;
  try {
    payload = vq::json::parse_value(req.body);
  } catch (const std::exception&) {
    co_return vault_failure(400, "invalid json payload");
  }
  std::function<json()> work = [vault = state->vault, payload = std::move(payload)] {
    if (!vault) throw Error("[UNAVAILABLE] vault service is not running");
    return json(vault->save_vault_sync(payload));
  };
  std::string failure;
  try {
    auto task = run_blocking_io("http.vault.save", std::move(work));
    json updated_at = co_await std::move(task);
    co_return json_response_with_status(200, json{{"success", true}, {"updatedAtUnixMs", std::move(updated_at)}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return vault_failure(is_task_failure(failure) ? 500 : 400, failure);
}

}  // namespace

RouteSet vault_api_routes() {
  RouteSet s;
  s.get("/api/v1/vault/sync", get_vault_sync)
      .post("/api/v1/vault/sync", save_vault_sync)
      .refuse_with([](const Request&) { return vault_unauthorized(); });
  return s;
}

}  // namespace vq::http
