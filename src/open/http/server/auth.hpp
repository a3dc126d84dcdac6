#pragma once
// The daemon's one API token: where the expected value comes from and where a request may
// present it. The check is no router layer: each handler that needs it calls it.
#include "open/http/server/router_message.hpp"

#include <optional>
#include <string>

namespace vq::http {

inline constexpr std::string_view kTokenRefusedMessage = "authorization token invalid or missing";

// Reads VELQUINE_AUTH_TOKEN, or VELQUINE_DAEMON_TOKEN only when the first is unset (or not
// UTF-8); trimmed; blank gives no token. Reads the environment on every call.
std::optional<std::string> load_expected_auth_token();
// The process-wide expected token, loaded once at the first call.
const std::optional<std::string>& expected_auth_token();

// True when the request presents `expected` in one of its sources (header `authorization`
// with or without "Bearer ", `x-auth-token` or else `x-vault-token`, any cookie value, the
// query parameter `token`). Values are compared in constant time.
bool presents_token(const std::string& expected, const Headers& headers, const QueryMap& query);
// The same without cookies: a browser adds cookies to any page's request, so only a token the
// caller put there itself (header or `?token=`) can vouch for a request from another site.
bool presents_explicit_token(const std::string& expected, const Headers& headers, const QueryMap& query);
// True when the request may pass: no token is expected, or the request presents it.
bool check_request_token(const std::optional<std::string>& expected, const Headers& headers, const QueryMap& query);
bool check_request_token(const Headers& headers, const QueryMap& query);

// Nothing when the request may pass, else the REST refusal: 401 {"success":false,
// "error":"unauthorized","message":"authorization token invalid or missing"}.
std::optional<Response> require_auth_token(const Headers& headers, const QueryMap& query);

}  // namespace vq::http
