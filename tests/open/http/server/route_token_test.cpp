// The router's one token check over the daemon's whole route table: every route needs the token
// but the short open list, a cookie vouches only for the daemon's own pages, `?token=` counts on
// GET and HEAD only, and a preflight from a page the real request would be refused for is refused.
#include "open/http/routes.hpp"
#include "open/http/server/router.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vq::http {
namespace {

constexpr std::uint16_t kGatePort = 4100;
constexpr const char* kGateToken = "tok-3";

// The daemon's table with every handler replaced by one that says it was reached, so no
// service runs and only the router's own layers answer.
RouteSet reached_only(const RouteSet& table) {
  RouteSet out;
  for (RouteSet::Entry e : table.entries()) {
    e.handler = [](std::shared_ptr<AppState>, Request) -> Task<Response> {
      co_return text_response(200, "reached", "text/plain");
    };
    out.add(std::move(e));
  }
  return out;
}

class RouteTokenGate : public ::testing::Test {
 protected:
  RouteTokenGate() {
    RouterOptions options;
    options.expected_token = []() -> const std::optional<std::string>& {
      static const std::optional<std::string> token = std::string(kGateToken);
      return token;
    };
    options.listener_port = kGatePort;
    options.allowed_origins = std::vector<std::string>{"app://desktop"};
    router_ = std::make_shared<Router>(reached_only(rest_group_routes()), reached_only(stream_group_routes()), nullptr,
                                       std::move(options));
  }

  Response run(Request req) { return rt_->block_on(router_->handle(std::move(req))); }

  static Request make(std::string method, std::string target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.add("host", "127.0.0.1:" + std::to_string(kGatePort));
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  }

  // A path the pattern matches: every parameter becomes "p1", a catch-all "a/b.js".
  static std::string concrete(const std::string& pattern) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
      if (pattern[i] == '{') {
        const auto close = pattern.find('}', i);
        out += pattern[i + 1] == '*' ? "a/b.js" : "p1";
        i = close + 1;
      } else {
        out += pattern[i++];
      }
    }
    return out;
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<Router> router_;
};

TEST_F(RouteTokenGate, EveryRouteButTheOpenListNeedsTheToken) {
  const std::set<std::string> open_list = {"/api/health",      "/health", "/api/openapi.json",
                                           "/docs",            "/swagger", "/api/v1/webhooks/{connector_id}"};
  std::set<std::string> opened;
  std::size_t guarded = 0;
  const auto endpoints = router_->endpoints();
  ASSERT_GT(endpoints.size(), 127u);  // every path of the table, some with several methods
  for (const auto& e : endpoints) {
    std::vector<std::string> methods{e.method};
    if (e.method == "GET") methods.emplace_back("HEAD");
    for (const std::string& method : methods) {
      const std::string path = concrete(e.pattern);
      const std::string what = method + " " + path;
      const Response bare = run(make(method, path));
      const Response wrong = run(make(method, path, {{"authorization", "Bearer tok-4"}}));
      const Response with = run(make(method, path, {{"authorization", std::string("Bearer ") + kGateToken}}));
      EXPECT_EQ(with.status, 200u) << what;
      if (e.without_token) {
        opened.insert(e.pattern);
        EXPECT_EQ(bare.status, 200u) << what;
        continue;
      }
      ++guarded;
      for (const Response* refused : {&bare, &wrong}) {
        EXPECT_EQ(refused->status, 401u) << what;
        EXPECT_NE(refused->body, "reached") << what;
      }
    }
  }
  EXPECT_EQ(opened, open_list);
  EXPECT_GT(guarded, 190u);
}

TEST_F(RouteTokenGate, WhereTheTokenMayBe) {
  const std::string token(kGateToken);
  const std::string own = "http://127.0.0.1:" + std::to_string(kGatePort);
  const std::vector<std::pair<std::string, std::string>> ws_upgrade = {
      {"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-version", "13"},
      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const auto with = [](std::vector<std::pair<std::string, std::string>> a,
                       const std::vector<std::pair<std::string, std::string>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // The cookie: from no page, from the daemon's own origin or a listed one.
      {"cookie from no page", "POST", "/api/v1/teams/create", {{"cookie", "velq=" + token}}, 200},
      {"cookie from the daemon's page", "POST", "/api/v1/teams/create", {{"cookie", "velq=" + token}, {"origin", own}},
       200},
      {"cookie, own origin with a slash", "POST", "/api/v1/teams/create",
       {{"cookie", "velq=" + token}, {"origin", own + "/"}}, 200},
      {"cookie from a listed origin", "POST", "/api/v1/teams/create",
       {{"cookie", "velq=" + token}, {"origin", "app://desktop"}}, 200},
      {"cookie from another local server", "POST", "/api/v1/teams/create",
       {{"cookie", "velq=" + token}, {"origin", "http://127.0.0.1:5173"}}, 401},
      {"cookie from another loopback name", "POST", "/api/v1/teams/create",
       {{"cookie", "velq=" + token}, {"origin", "http://localhost:5173"}}, 401},
      {"cookie from https on the same port", "POST", "/api/v1/teams/create",
       {{"cookie", "velq=" + token}, {"origin", "https://127.0.0.1:" + std::to_string(kGatePort)}}, 401},
      {"cookie from a page that sends no Origin", "GET", "/api/rpc/session/chat/stream?sessionId=s&content=c",
       {{"cookie", "velq=" + token}, {"sec-fetch-site", "same-site"}}, 401},
      {"cookie on a same-origin GET", "GET", "/api/v1/teams",
       {{"cookie", "velq=" + token}, {"sec-fetch-site", "same-origin"}}, 200},
      {"cookie on a typed address", "GET", "/api/v1/teams", {{"cookie", "velq=" + token}, {"sec-fetch-site", "none"}},
       200},
      {"WebSocket riding the cookie", "GET", "/ws?token=wrong",
       with({{"cookie", "velq=" + token}, {"origin", "http://localhost:5173"}}, ws_upgrade), 401},
      {"WebSocket from the daemon's page", "GET", "/ws",
       with({{"cookie", "velq=" + token}, {"origin", own}}, ws_upgrade), 200},
      // A header vouches from anywhere the origin guard lets through.
      {"header from another local server", "POST", "/api/v1/teams/create",
       {{"x-auth-token", token}, {"origin", "http://127.0.0.1:5173"}}, 200},
      // `?token=` on GET and HEAD, on every face; never on a request that changes something.
      {"URL token on a REST GET", "GET", "/api/v1/teams?token=" + token, {}, 200},
      {"URL token on a HEAD", "HEAD", "/api/v1/daemon/diagnostics?token=" + token, {}, 200},
      {"URL token on an RPC GET", "GET", "/api/rpc/session/chat/list?token=" + token, {}, 200},
      {"URL token on a Connect GET", "GET", "/velquine.v1.HostService/ListSessions?token=" + token, {}, 200},
      {"URL token on the chat stream", "GET", "/api/rpc/session/chat/stream?sessionId=s&content=c&token=" + token, {},
       200},
      {"URL token on the WebSocket", "GET", "/ws?token=" + token, ws_upgrade, 200},
      {"URL token on a REST POST", "POST", "/api/v1/teams/create?token=" + token, {}, 401},
      {"URL token on an RPC POST", "POST", "/api/rpc/session/chat/create?token=" + token, {}, 401},
      {"URL token on a Connect POST", "POST", "/velquine.v1.HostService/CreateSession?token=" + token, {}, 401},
      {"URL token on a DELETE", "DELETE", "/api/extensions/p1?token=" + token, {}, 401},
  };
  for (const Case& c : cases) {
    const Response r = run(make(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body == "reached", c.status == 200) << c.what;
    }
  }
}

TEST_F(RouteTokenGate, RefusalFormsFollowTheRoute) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/teams/create",
       R"({"error":"unauthorized","message":"authorization token invalid or missing","success":false})"},
      {"POST", "/velquine.v1.HostService/ListSessions",
       R"({"code":"unauthenticated","message":"authorization token invalid or missing"})"},
      {"POST", "/api/rpc/provider/quota/get", R"({"code":"unauthenticated","message":"missing or invalid auth token"})"},
      {"POST", "/api/rpc/session/chat/list",
       R"({"code":"unauthenticated","message":"authorization token invalid or missing"})"},
      {"GET", "/ws", ""},
      {"GET", "/api/agents/list", R"({"error":"unauthorized"})"},
      {"GET", "/api/v1/providers/custom", R"({"error":"unauthorized"})"},
      {"GET", "/api/v1/settings", R"({"error":"unauthorized","success":false})"},
      {"GET", "/api/v1/sessions/compactions", R"({"success":false,"errorMessage":"authorization token invalid or missing"})"},
  };
  for (const Case& c : cases) {
    const Response r = run(make(c.method, c.target));
    EXPECT_EQ(r.status, 401u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(RouteTokenGate, PreflightFromARefusedPageIsRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"origin", "https://evil.example"}}, 403},
      {{{"origin", "null"}}, 403},
      {{{"sec-fetch-site", "cross-site"}}, 403},
      {{{"origin", "http://localhost:5173"}}, 200},
      {{{"origin", "app://desktop"}}, 200},
      {{}, 200},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("access-control-request-method", "POST");
    const Response r = run(make("OPTIONS", "/api/v1/teams/create", headers));
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "no origin" : c.headers.front().second);
    EXPECT_EQ(r.headers.get("access-control-allow-methods").has_value(), c.status == 200);
  }
}

}  // namespace
}  // namespace vq::http
