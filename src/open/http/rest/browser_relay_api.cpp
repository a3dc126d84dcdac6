#include "open/http/rest/browser_relay_api.hpp"
#include "common/util/decimal.hpp"
#include "common/json/node.hpp"

#include "biz/browser/relay_runtime.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "infra/browser_relay/relay_broker.hpp"
#include "open/http/app_state.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <charconv>

namespace vq::http {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTabLimit = 15s;

// The first spelling present decides.
const json* field(const json& body, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (body.contains(name)) return &body.at(name);
  return nullptr;
}

std::optional<std::string> text_field(const json& body, std::initializer_list<const char*> names) {
  const json* v = field(body, names);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::shared_ptr<browser::RelayBrowserRuntime> require_relay(const std::shared_ptr<AppState>& state) {
  if (!state || !state->relay_browser) throw Error("[BROWSER_UNAVAILABLE] browser relay is not running");
  return state->relay_browser;
}

template <class Fn>
rt::Task<Response> guarded(std::shared_ptr<AppState> state, Request req, Fn fn) {
  if (auto denied = require_auth_token(req.headers, req.query())) co_return std::move(*denied);
  std::optional<std::string> failure;
  try {
    // The relay status keeps its own key order; other answers come out as built.
    auto value = co_await fn(std::move(state), std::move(req));
    co_return json_text_response(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return relay_error_response(*failure);
}

rt::Task<nlohmann::ordered_json> status_value(std::shared_ptr<AppState> state, Request) {
  auto runtime = require_relay(state);
  co_return runtime->broker()->status();
}

rt::Task<nlohmann::ordered_json> reload_value(std::shared_ptr<AppState> state, Request req) {
  auto runtime = require_relay(state);
  const json body = parse_json_object_body(req.body);
  relay::RelayReloadRequest request;
  if (const json* port = field(body, {"port"}); port && !port->is_null()) {
    if (!port->is_number_integer() ||
        (port->is_number_integer() && !port->is_number_unsigned() && port->get<std::int64_t>() < 0))
      throw Error("[INVALID_ARGUMENT] port must be an integer 1..=65535");
    const std::uint64_t value = port->get<std::uint64_t>();
    if (value < 1 || value > 65535) throw Error("[INVALID_ARGUMENT] port must be between 1 and 65535");
    request.port = static_cast<std::uint16_t>(value);
  }
  request.token_sha256 = text_field(body, {"tokenSha256", "token_sha256"});
  request.plain_token = text_field(body, {"plainToken", "plain_token"});
  request.pair_token = text_field(body, {"pairToken", "pair_token"});
  auto broker = runtime->broker();
  co_await broker->reload(request);
  co_return broker->status();
}

rt::Task<json> activate_value(std::shared_ptr<AppState> state, Request req) {
  auto runtime = require_relay(state);
  const json body = parse_json_object_body(req.body);
  const auto connection = text_field(body, {"connectionId", "connection_id", "browserId", "browser_id"});
  const auto tab = parse_body_tab_id(body);
  if (!tab) throw Error("[INVALID_ARGUMENT] tabId is required");
  auto broker = runtime->broker();
  const std::string connection_id = broker->connection_for_session(connection, "", *tab);
  json params{{"tabId", *tab}};
  const json answer = co_await broker->request(connection_id, "tabs.activate", std::move(params), kTabLimit);
  (void)answer;
  broker->update_lease(connection_id, *tab, std::nullopt, std::nullopt, relay::LeaseUpdate::make_only_active);
  broker->publish_status();
  co_return json{{"connectionId", connection_id}, {"ok", true}, {"success", true}, {"tabId", *tab}};
}

rt::Task<json> detach_value(std::shared_ptr<AppState> state, Request req) {
  auto runtime = require_relay(state);
  const json body = parse_json_object_body(req.body);
  const auto connection = text_field(body, {"connectionId", "connection_id", "browserId", "browser_id"});
  const auto session = text_field(body, {"sessionId", "session_id"});
  const json* all = field(body, {"detachAll", "detach_all", "all"});
  const bool detach_all = all && all->is_boolean() && all->get<bool>();
  const auto tab = parse_body_tab_id(body);
  // A detach by session takes every tab of the session, whichever browser holds it.
  const bool by_session = !detach_all && !tab && session && !trim(*session).empty();
  const std::uint64_t count =
      co_await runtime->detach_relay_tabs(tab, session, detach_all, by_session ? std::nullopt : connection);
  if (detach_all) runtime->broker()->publish_status();
  co_return json{{"detachedCount", count}, {"ok", true}, {"success", true}};
}

}  // namespace

Response relay_error_response(std::string_view message) {
  struct Row {
    std::string_view needle;
    unsigned status;
    std::string_view code;
  };
  static constexpr Row rows[] = {{"[BROWSER_UNAVAILABLE]", 503, "browser_unavailable"},
                                 {"[DEBUGGER_CONFLICT]", 409, "debugger_conflict"},
                                 {"[FORBIDDEN_CDP_METHOD]", 403, "forbidden_cdp_method"},
                                 {"[PROTECTED_URL]", 403, "protected_url"},
                                 {"[TIMEOUT]", 504, "timeout"}};
  unsigned status = 0;
  std::string code;
  for (const Row& row : rows) {
    if (message.find(row.needle) == std::string_view::npos) continue;
    status = row.status;
    code = row.code;
    break;
  }
  if (status == 0) {
    const HttpErrorClass kind = error_kind_status(message);
    status = static_cast<unsigned>(kind.status);
    code = kind.code;
  }
  const json body{{"code", code}, {"error", message}, {"message", message}, {"ok", false}, {"success", false}};
  return json_response_with_status(status, body);
}

json parse_json_object_body(std::string_view body) {
  // Only a body of zero bytes is "no body"; white space alone is not JSON.
  if (body.empty()) return json::object();
  json value;
  try {
    value = vq::json::parse_value(body);
  } catch (const std::exception& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
  if (!value.is_object()) throw Error("[INVALID_ARGUMENT] JSON body must be an object");
  return value;
}

std::optional<std::uint64_t> parse_body_tab_id(const json& body) {
  const json* v = field(body, {"tabId", "tab_id"});
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && trim(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const std::uint64_t id = v->get<std::uint64_t>();
    if (id == 0) throw Error("[INVALID_ARGUMENT] tabId must be a positive integer");
    return id;
  }
  if (v->is_string()) {
    // An unsigned decimal may carry one leading "+".
    const auto id = parse_unsigned_decimal(trim(v->get_ref<const std::string&>()));
    if (!id || *id == 0) throw Error("[INVALID_ARGUMENT] tabId must be a positive integer");
    return *id;
  }
  throw Error("[INVALID_ARGUMENT] tabId must be a positive integer or numeric string");
}

rt::Task<Response> relay_status(std::shared_ptr<AppState> state, Request req) {
  co_return co_await guarded(std::move(state), std::move(req), status_value);
}
rt::Task<Response> reload_browser_relay(std::shared_ptr<AppState> state, Request req) {
  co_return co_await guarded(std::move(state), std::move(req), reload_value);
}
rt::Task<Response> activate_relay_tab(std::shared_ptr<AppState> state, Request req) {
  co_return co_await guarded(std::move(state), std::move(req), activate_value);
}
rt::Task<Response> detach_relay_tabs(std::shared_ptr<AppState> state, Request req) {
  co_return co_await guarded(std::move(state), std::move(req), detach_value);
}

}  // namespace vq::http
