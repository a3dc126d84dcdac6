#pragma once
// Path-pattern routing with the daemon's two route groups, and the request pipeline around
// every route: CORS, tracing, the host/origin guard and the hot-spot detector for all routes;
// a per-endpoint concurrency limit; for the REST group a time-out and a larger body limit (the
// time-out also for a route of the other group marked with it).
//
// Patterns are "/"-separated segments: literal text, "{name}" for one non-empty segment,
// and "{*name}" (last segment only) for the non-empty rest of the path. At each segment a
// literal wins over "{name}", which wins over "{*name}"; a path that fails further down tries
// the next alternative. A path is matched first, then the method: a known path without the
// method gets 405 with `allow`; an unknown path gets an empty 404. GET routes answer HEAD.
//
// The API token is checked here, once, for every route but those registered without it (the
// few a client must reach before it has the token, or that prove their sender otherwise): a
// route added later is guarded without anyone remembering. The check runs after the route and
// method are matched and before the handler; a refused request gets the route's own refusal
// form and changes nothing. Handlers that check the token again read it the same way.
//
// Handlers take the shared state and the request by value. A handler object lives in the
// router, so the router must outlive every request it serves (the server holds it shared).
#include "common/runtime/runtime.hpp"
#include "open/http/server/router_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

struct AppState;
class HotspotTracker;

using rt::Task;
using Handler = std::function<Task<Response>(std::shared_ptr<AppState>, Request)>;
// The answer of a route to a request without the API token (path parameters filled).
using TokenRefusal = Response (*)(const Request&);
// The answer of a route to a body over its limit (the limit given).
using BodyRefusal = Response (*)(std::size_t limit);

enum class RouteGroup : std::uint8_t { rest, stream };

inline constexpr std::size_t kRestBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kStreamBodyLimit = 2 * 1024 * 1024;

// The routes of one module, joined into a router by merging.
class RouteSet {
 public:
  struct Entry {
    std::string pattern;
    std::string method;
    Handler handler;
    std::size_t body_limit = 0;  // 0: the group's limit
    bool streamed = false;       // the handler reads the body as it arrives
    bool without_token = false;  // reached without the API token
    TokenRefusal refusal = nullptr;  // nullptr: the REST refusal (auth.hpp)
    BodyRefusal too_large = nullptr;  // nullptr: 413 (body_too_large_response)
    bool timed = false;               // bounded by the REST time-out in any group
  };

  // One handler for each of `methods` on `pattern`.
  RouteSet& route(std::string_view pattern, std::initializer_list<std::string_view> methods, const Handler& handler);
  RouteSet& get(std::string_view pattern, const Handler& h) { return route(pattern, {"GET"}, h); }
  RouteSet& post(std::string_view pattern, const Handler& h) { return route(pattern, {"POST"}, h); }
  RouteSet& del(std::string_view pattern, const Handler& h) { return route(pattern, {"DELETE"}, h); }
  RouteSet& get_post(std::string_view pattern, const Handler& h) { return route(pattern, {"GET", "POST"}, h); }
  // A POST route whose handler reads the body as it arrives (Request::body_reader), up to a
  // limit of its own in place of the group's: an upload.
  RouteSet& post_streamed(std::string_view pattern, std::size_t body_limit, const Handler& h);
  RouteSet& merge(RouteSet other);
  // One entry as it is (a table rebuilt with other handlers).
  RouteSet& add(Entry entry);
  // Gives every route added so far without a refusal form of its own this one.
  RouteSet& refuse_with(TokenRefusal refusal);
  // Gives the routes of `pattern` a body limit of their own, enforced while the body arrives (a
  // declared length over it is refused from the head), and the answer to a body over it. A
  // pattern not in the set throws std::logic_error.
  RouteSet& limit_body(std::string_view pattern, std::size_t limit, BodyRefusal refusal = nullptr);
  // Lets a request reach each of `patterns` without the API token; a pattern not in the set
  // throws std::logic_error, so the list cannot drift from the table.
  RouteSet& without_token(std::initializer_list<std::string_view> patterns);
  // Bounds the routes of `pattern` by the REST time-out (408 when it strikes, the handler
  // cancelled) while they keep their own group's body limit and concurrency; a pattern not in
  // the set throws std::logic_error.
  RouteSet& time_limit(std::string_view pattern);

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct RouterOptions {
  std::chrono::steady_clock::duration rest_timeout = std::chrono::seconds(30);
  std::size_t rest_body_limit = kRestBodyLimit;
  std::size_t stream_body_limit = kStreamBodyLimit;
  std::size_t rest_concurrency = 128;
  std::size_t stream_concurrency = 64;
  // Listener bound to a loopback address: refuse requests whose Host is not loopback.
  bool loopback_bound = true;
  // The listener's port, for the daemon's own origin (origin_policy.hpp); 0: not known.
  std::uint16_t listener_port = 0;
  // Origins whose pages the cookie may vouch for besides the daemon's own (default: the
  // process-wide VELQUINE_ALLOWED_ORIGINS).
  std::optional<std::vector<std::string>> allowed_origins;
  // The expected API token as the origin guard sees it (default: the process-wide one).
  std::function<const std::optional<std::string>&()> expected_token;
  HotspotTracker* hotspot = nullptr;  // default: the process-wide tracker
  std::function<std::uint64_t()> now_ms;  // default: the system clock
};

// Where a request goes, for the transport (body limit) and for inspection.
struct RouteMatch {
  std::string pattern;
  RouteGroup group;
  std::vector<std::pair<std::string, std::string>> params;
  bool method_allowed;  // false: the path is known but lacks the method (405)
  std::string allow;    // the path's methods, e.g. "GET,HEAD,POST"
};

class Router {
 public:
  // Builds the router; an overlapping route (same path and method, or one path spelt with
  // different parameter names) throws std::logic_error.
  Router(const RouteSet& rest, const RouteSet& stream, std::shared_ptr<AppState> state, RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  std::optional<RouteMatch> find(std::string_view method, std::string_view path) const;
  // How the endpoint a request reaches takes its body: the limit (the stream group's for
  // unknown paths) and whether the handler reads it as it arrives.
  struct BodyPolicy {
    std::size_t limit;
    bool streamed;
    // The time limit of the endpoint's answer, which its body's arrival counts against (none:
    // the endpoint has none, or reads its body as it arrives).
    std::optional<std::chrono::steady_clock::duration> time_limit;
  };
  BodyPolicy body_policy(std::string_view method, std::string_view target) const;
  // Whether the request's head alone decides that it is refused without its body: no endpoint
  // takes it (404, 405), or the endpoint requires the API token and the head does not carry it.
  // The transport then reads no body, so a client without the token never gets one held.
  bool refused_without_body(const Request& head) const;
  // Whether the endpoint the request reaches needs no API token (webhooks, health, docs):
  // anyone who reaches the port may send it a body, so such bodies are held within budgets of
  // their own, whether a token is set or not.
  bool needs_no_token(const Request& head) const;
  std::size_t body_limit(std::string_view method, std::string_view target) const {
    return body_policy(method, target).limit;
  }
  // Number of distinct paths.
  std::size_t route_count() const noexcept;
  // Every method endpoint of the table (GET routes also answer HEAD, not listed), in
  // registration order of their paths.
  struct EndpointInfo {
    std::string pattern;
    std::string method;
    RouteGroup group;
    bool without_token;
  };
  std::vector<EndpointInfo> endpoints() const;
  bool loopback_bound() const noexcept;

  // Answers one request through the whole pipeline; never throws.
  Task<Response> handle(Request req) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vq::http
