#pragma once
// The daemon's one API token: where the expected value comes from and where a request may
// present it. The router checks it once for every route but a few open ones (router.hpp); the
// handlers that check it again read it the same way.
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
// Loads the process-wide token from the environment again. Only while no request is being
// checked: tests that serve with another token call it between their suites.
void reload_expected_auth_token();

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

// Nothing when the request may pass, else the REST refusal: 401 {"error":"unauthorized",
// "message":"authorization token invalid or missing","success":false}.
std::optional<Response> require_auth_token(const Headers& headers, const QueryMap& query);
// That refusal.
Response token_refused_response();

// One rule for a token in the URL: `?token=` counts on GET and HEAD only. Those are what a
// browser sends for a WebSocket, an event stream or a page in a frame, none of which can carry
// a header; a request that changes something carries the token in a header or the cookie, so a
// link or a logged address never acts for anyone.
bool url_token_counts(std::string_view method) noexcept;
// The query as the token check reads it: the request's query on GET and HEAD, else nothing.
QueryMap token_query(const Request& req);

// The router's check. Passes when no token is expected; when a header carries it; when `?token=`
// carries it on a GET or HEAD; or when a cookie carries it and `cookie_may_vouch`: a browser
// adds the daemon's cookie to the requests of every page on this machine, so only the caller
// decides whether the page that sent this one is the daemon's own.
bool request_presents_token(const std::optional<std::string>& expected, const Request& req, bool cookie_may_vouch);

}  // namespace vq::http
