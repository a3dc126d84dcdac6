#include "open/http/server/router.hpp"

#include "common/error.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/middleware.hpp"
#include "open/http/server/origin_policy.hpp"
#include "open/http/server/router_replies.hpp"

#include <map>
#include <optional>
#include <stdexcept>

namespace vq::http {
namespace {

struct Endpoint {
  std::string method;
  Handler handler;
  std::unique_ptr<rt::Semaphore> permits;
  bool without_token = false;
  TokenRefusal refusal = nullptr;
};

struct Route {
  std::string pattern;
  RouteGroup group;
  std::vector<std::string> param_names;
  std::vector<Endpoint> endpoints;
  std::size_t body_limit = 0;  // 0: the group's
  BodyRefusal too_large = nullptr;
  bool streamed = false;
  bool timed = false;  // the REST time-out though not in the REST group

  const Endpoint* endpoint(std::string_view method) const {
    for (const auto& e : endpoints)
      if (e.method == method) return &e;
    return nullptr;
  }
  std::string allow() const {
    std::string out;
    for (const auto& e : endpoints) {
      if (!out.empty()) out += ',';
      out += e.method;
      if (e.method == "GET" && !endpoint("HEAD")) out += ",HEAD";
    }
    return out;
  }
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  int route = -1;      // route whose pattern ends at this node
  int catch_all = -1;  // route whose pattern ends with {*name} below this node
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// ---- RouteSet

RouteSet& RouteSet::route(std::string_view pattern, std::initializer_list<std::string_view> methods,
                          const Handler& handler) {
  for (auto m : methods) entries_.push_back({std::string(pattern), std::string(m), handler});
  return *this;
}

RouteSet& RouteSet::post_streamed(std::string_view pattern, std::size_t body_limit, const Handler& handler) {
  entries_.push_back({std::string(pattern), "POST", handler, body_limit, true});
  return *this;
}

RouteSet& RouteSet::merge(RouteSet other) {
  for (auto& e : other.entries_) entries_.push_back(std::move(e));
  return *this;
}

RouteSet& RouteSet::add(Entry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

RouteSet& RouteSet::refuse_with(TokenRefusal refusal) {
  for (auto& e : entries_)
    if (!e.refusal) e.refusal = refusal;
  return *this;
}

RouteSet& RouteSet::limit_body(std::string_view pattern, std::size_t limit, BodyRefusal refusal) {
  bool found = false;
  for (auto& e : entries_) {
    if (e.pattern != pattern) continue;
    e.body_limit = limit;
    e.too_large = refusal;
    found = true;
  }
  if (!found) throw std::logic_error("no route to limit: " + std::string(pattern));
  return *this;
}

RouteSet& RouteSet::without_token(std::initializer_list<std::string_view> patterns) {
  for (std::string_view pattern : patterns) {
    bool found = false;
    for (auto& e : entries_) {
      if (e.pattern != pattern) continue;
      e.without_token = true;
      found = true;
    }
    if (!found) throw std::logic_error("no route to open: " + std::string(pattern));
  }
  return *this;
}

RouteSet& RouteSet::time_limit(std::string_view pattern) {
  bool found = false;
  for (auto& e : entries_) {
    if (e.pattern != pattern) continue;
    e.timed = true;
    found = true;
  }
  if (!found) throw std::logic_error("no route to time: " + std::string(pattern));
  return *this;
}

// ---- Router

struct Router::Impl {
  std::shared_ptr<AppState> state;
  RouterOptions options;
  std::function<const std::optional<std::string>&()> token;
  std::vector<Route> routes;
  Node root;

  void add(const RouteSet& set, RouteGroup group) {
    for (const auto& e : set.entries()) add_entry(e, group);
  }

  void add_entry(const RouteSet::Entry& e, RouteGroup group) {
    if (!e.pattern.starts_with('/')) throw std::logic_error("route pattern must start with '/': " + e.pattern);
    const auto segs = split_path(e.pattern);
    Node* node = &root;
    std::vector<std::string> names;
    bool catch_all = false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto s = segs[i];
      if (s.starts_with("{*") && s.ends_with('}')) {
        if (i + 1 != segs.size()) throw std::logic_error("catch-all must be the last segment: " + e.pattern);
        names.emplace_back(s.substr(2, s.size() - 3));
        catch_all = true;
      } else if (s.starts_with('{') && s.ends_with('}')) {
        names.emplace_back(s.substr(1, s.size() - 2));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        auto& child = node->literals[std::string(s)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    int& slot = catch_all ? node->catch_all : node->route;
    if (slot < 0) {
      slot = static_cast<int>(routes.size());
      routes.push_back(Route{e.pattern, group, names, {}});
    }
    Route& r = routes[static_cast<std::size_t>(slot)];
    if (r.pattern != e.pattern) throw std::logic_error("conflicting routes: " + r.pattern + " and " + e.pattern);
    if (r.group != group) throw std::logic_error("route in two groups: " + e.pattern);
    if (r.endpoint(e.method)) throw std::logic_error("second handler for " + e.method + " " + e.pattern);
    if (e.body_limit != 0) r.body_limit = e.body_limit;
    if (e.too_large) r.too_large = e.too_large;
    if (e.streamed) r.streamed = true;
    if (e.timed) r.timed = true;
    const std::size_t permits = group == RouteGroup::rest ? options.rest_concurrency : options.stream_concurrency;
    r.endpoints.push_back(
        Endpoint{e.method, e.handler, std::make_unique<rt::Semaphore>(permits), e.without_token, e.refusal});
  }

  // Depth-first: literal, then parameter, then catch-all at each segment.
  const Route* match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                     std::vector<std::string_view>& captured) const {
    if (i == segs.size()) return node.route >= 0 ? &routes[static_cast<std::size_t>(node.route)] : nullptr;
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
      if (auto r = match(*it->second, segs, i + 1, captured)) return r;
    }
    if (node.param && !segs[i].empty()) {
      captured.push_back(segs[i]);
      if (auto r = match(*node.param, segs, i + 1, captured)) return r;
      captured.pop_back();
    }
    if (node.catch_all >= 0) {
      // The rest of the path from this segment on, slashes included; never empty.
      const auto first = segs[i];
      const auto last = segs.back();
      const std::string_view rest(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
      if (!rest.empty()) {
        captured.push_back(rest);
        return &routes[static_cast<std::size_t>(node.catch_all)];
      }
    }
    return nullptr;
  }

  const Route* lookup(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
    const auto segs = split_path(path);
    if (segs.empty()) return nullptr;
    std::vector<std::string_view> captured;
    const Route* r = match(root, segs, 0, captured);
    if (r && params) {
      params->clear();
      for (std::size_t k = 0; k < captured.size() && k < r->param_names.size(); ++k)
        params->emplace_back(r->param_names[k], percent_decode(captured[k], false));
    }
    return r;
  }

  static const Endpoint* endpoint_for(const Route& r, std::string_view method) {
    if (auto e = r.endpoint(method)) return e;
    if (method == "HEAD") return r.endpoint("GET");
    return nullptr;
  }

  std::function<const std::optional<std::string>&()> token_source() const {
    if (options.expected_token) return options.expected_token;
    return []() -> const std::optional<std::string>& { return expected_auth_token(); };
  }
  std::size_t limit_of(const Route& r) const {
    if (r.body_limit != 0) return r.body_limit;
    if (r.group != RouteGroup::rest) return options.stream_body_limit;
    return options.rest_body_limit;
  }
  HotspotTracker& hotspot() const { return options.hotspot ? *options.hotspot : HotspotTracker::global(); }
  // The one token check of every guarded endpoint.
  bool token_passes(const Request& req) const {
    const auto& expected = token();
    if (!expected) return true;
    return request_presents_token(expected, req, cookie_may_vouch(req, options.listener_port, extra_origins()));
  }
  const std::vector<std::string>& extra_origins() const {
    return options.allowed_origins ? *options.allowed_origins : allowed_extra_origins();
  }
  std::uint64_t now_ms() const { return options.now_ms ? options.now_ms() : unix_now_ms(); }

  // Route, method, permit, body limit, time-out (REST group and timed routes) and handler.
  static Task<Response> dispatch(std::shared_ptr<const Impl> impl, Request req);
};

Router::Router(const RouteSet& rest, const RouteSet& stream, std::shared_ptr<AppState> state, RouterOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = std::move(state);
  impl_->options = std::move(options);
  impl_->token = impl_->token_source();
  impl_->add(rest, RouteGroup::rest);
  impl_->add(stream, RouteGroup::stream);
}

Router::~Router() = default;

std::optional<RouteMatch> Router::find(std::string_view method, std::string_view path) const {
  RouteMatch m;
  const Route* r = impl_->lookup(path, &m.params);
  if (!r) return std::nullopt;
  m.pattern = r->pattern;
  m.group = r->group;
  m.method_allowed = Impl::endpoint_for(*r, method) != nullptr;
  m.allow = r->allow();
  return m;
}

Router::BodyPolicy Router::body_policy(std::string_view method, std::string_view target) const {
  const auto path = target.substr(0, target.find('?'));
  const Route* r = impl_->lookup(path, nullptr);
  if (r && Impl::endpoint_for(*r, method)) {
    std::optional<std::chrono::steady_clock::duration> time_limit;
    if ((r->group == RouteGroup::rest || r->timed) && !r->streamed) time_limit = impl_->options.rest_timeout;
    return {impl_->limit_of(*r), r->streamed, time_limit};
  }
  return {impl_->options.stream_body_limit, false, std::nullopt};
}

bool Router::refused_without_body(const Request& head) const {
  const Route* r = impl_->lookup(head.path(), nullptr);
  const Endpoint* ep = r ? Impl::endpoint_for(*r, head.method) : nullptr;
  return !ep || (!ep->without_token && !impl_->token_passes(head));
}

bool Router::needs_no_token(const Request& head) const {
  const Route* r = impl_->lookup(head.path(), nullptr);
  const Endpoint* ep = r ? Impl::endpoint_for(*r, head.method) : nullptr;
  return ep && ep->without_token;
}

std::size_t Router::route_count() const noexcept { return impl_->routes.size(); }

std::vector<Router::EndpointInfo> Router::endpoints() const {
  std::vector<EndpointInfo> out;
  for (const Route& r : impl_->routes)
    for (const Endpoint& e : r.endpoints) out.push_back({r.pattern, e.method, r.group, e.without_token});
  return out;
}
bool Router::loopback_bound() const noexcept { return impl_->options.loopback_bound; }

namespace {

// A stream route's failure that is no coded error: an empty 500.
Response stream_failure_response(std::string_view) { return empty_response(500); }

// Runs the handler. A thrown vq::Error is answered like any failure text a handler reports
// (error_json_response); any other exception by `on_failure(what)`; cancellation passes through.
// Nothing is thrown into the time-out race, which would otherwise keep waiting for the timer.
template <class OnFailure>
Task<Response> call_handler(const Handler* handler, std::shared_ptr<AppState> state, Request req,
                            OnFailure on_failure) {
  std::string failure;
  std::optional<ErrorKind> coded;
  try {
    co_return co_await (*handler)(std::move(state), std::move(req));
  } catch (const Error& e) {
    failure = e.what();
    coded = e.kind();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return coded ? error_json_response(failure, *coded) : on_failure(failure);
}

}  // namespace

Task<Response> Router::Impl::dispatch(std::shared_ptr<const Impl> impl, Request req) {
  const Route* route = impl->lookup(req.path(), &req.path_params);
  if (!route) co_return empty_response(404);
  const Endpoint* ep = endpoint_for(*route, req.method);
  if (!ep) {
    Response res = empty_response(405);
    res.headers.set("allow", route->allow());
    co_return res;
  }
  const bool head = req.method == "HEAD";
  const bool rest = route->group == RouteGroup::rest;
  // The usual case, a free permit, without a coroutine frame of its own.
  std::optional<rt::SemaphorePermit> free_permit = ep->permits->try_acquire();
  rt::SemaphorePermit permit;
  if (free_permit)
    permit = std::move(*free_permit);
  else
    permit = co_await ep->permits->acquire();
  Response res;
  if (req.body_too_large) {
    const std::size_t limit = impl->limit_of(*route);
    res = route->too_large ? route->too_large(limit) : body_too_large_response(limit);
  } else if (!ep->without_token && !impl->token_passes(req)) {
    res = ep->refusal ? ep->refusal(req) : token_refused_response();
  } else if ((rest || route->timed) && req.arrival >= impl->options.rest_timeout) {
    // The time ran out while the body arrived: the handler never starts.
    res = request_timeout_response();
  } else if (rest || route->timed) {
    const auto left = impl->options.rest_timeout - req.arrival;
    RequestDeadline* deadline = req.deadline;
    auto call = call_handler(&ep->handler, impl->state, std::move(req),
                             rest ? service_error_response : stream_failure_response);
    std::optional<Response> out;
    if (deadline)
      out = co_await deadline->run(left, std::move(call));
    else
      out = co_await rt::timeout(left, std::move(call));
    res = out ? std::move(*out) : request_timeout_response();
  } else {
    res = co_await call_handler(&ep->handler, impl->state, std::move(req), stream_failure_response);
  }
  permit.release();
  if (head) {
    res.headers.set("content-length", std::to_string(res.body_text().size()));
    res.body.clear();
    res.shared_body.reset();
  }
  co_return res;
}

Task<Response> Router::handle(Request req) const {
  std::shared_ptr<const Impl> impl = impl_;
  if (is_preflight(req)) {
    // A preflight carries no credentials: from a page the real request would be refused for,
    // it is refused the same way instead of being granted.
    std::optional<Response> refused =
        guard_request_origin(req, impl->options.loopback_bound, impl->token, &impl->extra_origins());
    if (!refused) co_return cors_preflight_response();
    add_cors_headers(*refused);
    co_return std::move(*refused);
  }
  const auto started = std::chrono::steady_clock::now();
  const RequestSpan span = make_request_span(req);
  log_request_started(span);
  Response res;
  if (auto refused = guard_request_origin(req, impl->options.loopback_bound, impl->token, &impl->extra_origins())) {
    res = std::move(*refused);
  } else {
    const std::string method = req.method;
    const std::string route = normalize_route_path(req.path());
    res = co_await Impl::dispatch(impl, std::move(req));
    const auto took = std::chrono::steady_clock::now() - started;
    impl->hotspot().record_and_log(method, route, impl->now_ms(),
                                   took >= std::chrono::milliseconds(HotspotTracker::kSlowMs));
  }
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_response(span, res.status, static_cast<std::uint64_t>(latency.count()));
  add_cors_headers(res);
  co_return res;
}

}  // namespace vq::http
