#pragma once
// The browser relay API: status, reload of the relay settings, and activating and detaching
// tabs of the connected browsers (/api/v1/browser/relay/...).
#include "common/runtime/runtime.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

struct AppState;

// The relay error reply: {"code", "error", "message", "ok": false, "success": false} with the
// status of the first matching code (503, 409, 403, 403, 504, else the REST kind's).
Response relay_error_response(std::string_view message);
// The body as an object: empty gives {}; throws the "[INVALID_ARGUMENT]" texts.
nlohmann::json parse_json_object_body(std::string_view body);
// tabId / tab_id of the body: none, a positive id, or a thrown "[INVALID_ARGUMENT]" text.
std::optional<std::uint64_t> parse_body_tab_id(const nlohmann::json& body);

rt::Task<Response> relay_status(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> reload_browser_relay(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> activate_relay_tab(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> detach_relay_tabs(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
