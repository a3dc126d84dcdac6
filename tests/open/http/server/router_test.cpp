#include "open/http/server/router.hpp"

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/middleware.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vq::http {
namespace {

using namespace std::chrono_literals;

Request make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.add("host", "127.0.0.1:4100");
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

Handler answer(std::string body) {
  return [body](std::shared_ptr<AppState>, Request) -> Task<Response> { co_return text_response(200, body, "text/plain"); };
}

class RouterFixture : public ::testing::Test {
 protected:
  Response run(const Router& router, Request req) { return rt_->block_on(router.handle(std::move(req))); }
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST(RouteTable, ShapeAndMatching) {
  auto router = build_router(nullptr);
  EXPECT_EQ(router->route_count(), 127u);
  Router rest_only(rest_group_routes(), RouteSet{}, nullptr);
  EXPECT_EQ(rest_only.route_count(), 115u);

  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no route
    bool allowed;
    std::vector<std::pair<std::string, std::string>> params;
  };
  const Case cases[] = {
      {"GET", "/api/rpc/session/chat/stream", "/api/rpc/session/chat/stream", true, {}},
      {"POST", "/api/rpc/session/chat/stream", "/api/rpc/session/chat/stream", false, {}},
      {"POST", "/api/rpc/space/capabilities/get", "/api/rpc/space/capabilities/get", false, {}},
      {"POST", "/api/rpc/event/stream/ws", "/api/rpc/event/stream/ws", false, {}},
      {"POST",
       "/api/rpc/session/chat/send",
       "/api/rpc/{domain}/{sub_domain}/{method}",
       true,
       {{"domain", "session"}, {"sub_domain", "chat"}, {"method", "send"}}},
      {"DELETE", "/api/v1/plugins/ext%20one", "/api/v1/plugins/{id}", true, {{"id", "ext one"}}},
      {"DELETE", "/api/extensions/abc", "/api/extensions/{id}", true, {{"id", "abc"}}},
      {"DELETE", "/api/v1/plugins/load", "/api/v1/plugins/load", false, {}},
      {"GET", "/velquine.v1.chatservice/GetX", "/velquine.v1.chatservice/{method}", true, {{"method", "GetX"}}},
      {"POST", "/velquine.v1.ChatService/GetX", "/velquine.v1.ChatService/{method}", true, {{"method", "GetX"}}},
      {"POST", "/velquine.v1.Chatservice/GetX", nullptr, false, {}},
      {"GET",
       "/api/v1/plugins/p1/renderers/r1/assets/js/app.js",
       "/api/v1/plugins/{plugin_id}/renderers/{renderer_id}/assets/{*asset_path}",
       true,
       {{"plugin_id", "p1"}, {"renderer_id", "r1"}, {"asset_path", "js/app.js"}}},
      {"GET", "/api/v1/plugins/p1/renderers/r1/assets/", nullptr, false, {}},
      {"GET", "/api/v1/spaces/capabilities", "/api/v1/spaces/capabilities", true, {}},
      {"GET", "/api/v1/spaces/s1/capabilities", "/api/v1/spaces/{space_id}/capabilities", true, {{"space_id", "s1"}}},
      {"HEAD", "/api/health", "/api/health", true, {}},
      {"GET", "/api/health/", nullptr, false, {}},
      {"GET", "/nope", nullptr, false, {}},
      {"GET", "api/health", nullptr, false, {}},
  };
  for (const auto& c : cases) {
    auto m = router->find(c.method, c.path);
    if (!c.pattern) {
      EXPECT_FALSE(m) << c.path;
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->pattern, c.pattern) << c.path;
    EXPECT_EQ(m->method_allowed, c.allowed) << c.method << " " << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
  EXPECT_EQ(router->find("GET", "/ws")->group, RouteGroup::stream);
  EXPECT_EQ(router->find("POST", "/api/v1/teams/reflect")->group, RouteGroup::stream);
  EXPECT_EQ(router->find("GET", "/api/v1/teams")->group, RouteGroup::rest);
  EXPECT_EQ(router->find("POST", "/api/v1/vault/sync")->allow, "GET,HEAD,POST");

  EXPECT_EQ(router->body_limit("POST", "/api/v1/teams/create?x=1"), 16'777'216u);
  EXPECT_EQ(router->body_limit("POST", "/api/rpc/session/chat/send"), 16'777'216u);
  EXPECT_EQ(router->body_limit("POST", "/velquine.v1.HostService/Ping"), 2'097'152u);
  EXPECT_EQ(router->body_limit("POST", "/unknown"), 2'097'152u);
}

TEST(RouteTable, BacktracksAndRefusesOverlaps) {
  RouteSet s;
  s.get("/a/b", answer("ab")).get("/a/{x}/c", answer("axc")).get("/f/{*rest}", answer("rest"));
  Router r(s, RouteSet{}, nullptr);
  EXPECT_EQ(r.find("GET", "/a/b/c")->pattern, "/a/{x}/c");
  EXPECT_EQ(r.find("GET", "/a/b")->pattern, "/a/b");
  EXPECT_EQ(r.find("GET", "/f/x/y")->params.at(0).second, "x/y");

  RouteSet dup;
  dup.get("/a", answer("1")).get("/a", answer("2"));
  EXPECT_THROW(Router(dup, RouteSet{}, nullptr), std::logic_error);
  RouteSet names;
  names.get("/a/{x}", answer("1")).post("/a/{y}", answer("2"));
  EXPECT_THROW(Router(names, RouteSet{}, nullptr), std::logic_error);
  RouteSet both;
  both.get("/a", answer("1"));
  EXPECT_THROW(Router(both, both, nullptr), std::logic_error);
}

TEST_F(RouterFixture, FallbacksHeadAndPreflight) {
  log::ScopedCapture cap("info");
  HotspotTracker tracker;
  RouterOptions o;
  o.hotspot = &tracker;
  auto router = build_router(nullptr, o);

  auto nope = run(*router, make("GET", "/nope"));
  EXPECT_EQ(nope.status, 404u);
  EXPECT_TRUE(nope.body.empty());
  EXPECT_EQ(nope.headers.get("access-control-allow-origin"), "*");
  EXPECT_TRUE(nope.headers.contains("access-control-expose-headers"));

  auto wrong = run(*router, make("POST", "/api/health"));
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.headers.get("allow"), "GET,HEAD");

  auto get = run(*router, make("GET", "/api/health"));
  auto head = run(*router, make("HEAD", "/api/health"));
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(head.status, 200u);
  EXPECT_FALSE(get.body.empty());
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.get("content-length"), std::to_string(get.body.size()));

  const auto logged = cap.find("finished processing request").size();
  auto pre = run(*router, make("OPTIONS", "/api/v1/teams",
                               {{"origin", "http://localhost:5173"},
                                {"access-control-request-method", "POST"},
                                {"access-control-request-private-network", "true"}}));
  EXPECT_EQ(pre.status, 200u);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.headers.get("access-control-allow-methods"), "*");
  EXPECT_FALSE(pre.headers.contains("access-control-allow-private-network"));
  EXPECT_FALSE(pre.headers.contains("access-control-allow-credentials"));
  // From another site the preflight is refused like the request it announces.
  auto foreign_pre = run(*router, make("OPTIONS", "/api/v1/teams",
                                   {{"origin", "https://elsewhere.example"}, {"access-control-request-method", "POST"}}));
  EXPECT_EQ(foreign_pre.status, 403u);
  EXPECT_FALSE(foreign_pre.headers.contains("access-control-allow-methods"));
  EXPECT_EQ(cap.find("finished processing request").size(), logged);  // preflights are not traced

  // Body over the limit: 413 before the handler, still with CORS.
  Request big = make("POST", "/api/v1/teams/create");
  big.body_too_large = true;
  auto refused = run(*router, std::move(big));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.headers.get("access-control-allow-origin"), "*");

  // Guard: a foreign Host is refused, traced, and carries CORS headers.
  Request foreign = make("GET", "/api/health?token=abc");
  foreign.headers.set("host", "attacker.example:4100");
  auto denied = run(*router, std::move(foreign));
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.headers.get("access-control-allow-origin"), "*");
  auto fin = cap.find("finished processing request");
  ASSERT_FALSE(fin.empty());
  EXPECT_EQ(fin.back().field("status"), "403");
  EXPECT_EQ(fin.back().field("uri"), "/api/health?token=[redacted]");
  EXPECT_EQ(fin.back().field("request_id"), "-");
}

// The time-out bounds the REST group and the stream routes marked with it, which keep their group's
// body limit.
TEST_F(RouterFixture, TimeOutOnlyForTheRestGroup) {
  RouteSet rest, stream;
  auto slow = [](std::shared_ptr<AppState>, Request) -> Task<Response> {
    co_await rt::sleep(300ms);
    co_return text_response(200, "late", "text/plain");
  };
  auto boom = [](std::shared_ptr<AppState>, Request) -> Task<Response> {
    throw std::runtime_error("boom");
    co_return Response{};
  };
  auto coded = [](std::shared_ptr<AppState>, Request) -> Task<Response> {
    throw Error("[CONFLICT] session already has an active turn");
    co_return Response{};
  };
  rest.get("/slow", slow).get("/boom", boom).get("/coded", coded);
  stream.get("/stream-slow", slow).get("/stream-boom", boom).get("/stream-coded", coded);
  stream.post("/stream-timed", slow).time_limit("/stream-timed");
  EXPECT_THROW(stream.time_limit("/nowhere"), std::logic_error);
  RouterOptions o;
  o.rest_timeout = 50ms;
  HotspotTracker tracker;
  o.hotspot = &tracker;
  Router router(rest, stream, nullptr, o);

  auto timed_out = run(router, make("GET", "/slow"));
  EXPECT_EQ(timed_out.status, 408u);
  EXPECT_EQ(timed_out.body, R"({"error":"request_timeout","message":"request timed out after 30s","success":false})");
  EXPECT_EQ(timed_out.headers.get("content-type"), "application/json");
  EXPECT_EQ(run(router, make("GET", "/stream-slow")).body, "late");
  EXPECT_EQ(run(router, make("POST", "/stream-timed")).body, timed_out.body);
  EXPECT_EQ(router.body_limit("POST", "/stream-timed"), 2'097'152u);
  // The time a body took to arrive counts: a handler whose request arrived at the limit never
  // runs, and one given the rest of the limit runs out of it.
  rest.get("/quick", [&](std::shared_ptr<AppState>, Request) -> Task<Response> { co_return text_response(200, "ran", "text/plain"); });
  Router counting(rest, stream, nullptr, o);
  Request arrived_late = make("GET", "/quick");
  arrived_late.arrival = 50ms;
  EXPECT_EQ(run(counting, std::move(arrived_late)).body, timed_out.body);
  Request arrived_early = make("GET", "/quick");
  arrived_early.arrival = 25ms;
  EXPECT_EQ(run(counting, std::move(arrived_early)).body, "ran");
  EXPECT_EQ(counting.body_policy("GET", "/slow").time_limit, std::optional<std::chrono::steady_clock::duration>(50ms));
  EXPECT_EQ(counting.body_policy("GET", "/stream-slow").time_limit, std::nullopt);

  auto failed = run(router, make("GET", "/boom"));
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, R"({"error":"service_unavailable","message":"service error: boom","success":false})");
  EXPECT_EQ(run(router, make("GET", "/stream-boom")).status, 500u);
  // A thrown failure text with a code is answered as the REST error of its code, in both groups.
  for (const char* path : {"/coded", "/stream-coded"}) {
    auto r = run(router, make("GET", path));
    EXPECT_EQ(r.status, 409u) << path;
    EXPECT_EQ(r.body,
              R"({"error":"conflict","message":"[CONFLICT] session already has an active turn","success":false})");
  }
}

struct Gate {
  rt::CancellationToken open;
  std::atomic<int> entered{0};
};

TEST_F(RouterFixture, ConcurrencyLimitPerEndpoint) {
  auto gate = std::make_shared<Gate>();
  RouteSet rest;
  rest.get("/held", [gate](std::shared_ptr<AppState>, Request) -> Task<Response> {
        gate->entered.fetch_add(1);
        co_await gate->open.cancelled();
        co_return text_response(200, "done", "text/plain");
      })
      .post("/held", answer("post"))
      .get("/free", answer("free"));
  HotspotTracker tracker;
  RouterOptions o;
  o.hotspot = &tracker;
  Router router(rest, RouteSet{}, nullptr, o);

  rt_->block_on([](const Router* r, std::shared_ptr<Gate> g) -> Task<void> {
    std::vector<rt::JoinHandle<Response>> held;
    for (int i = 0; i < 129; ++i) held.push_back(rt::spawn(r->handle(make("GET", "/held"))));
    // 128 requests reach the handler; the 129th waits for a permit.
    while (g->entered.load() < 128) co_await rt::sleep(1ms);
    // Another route, and another method of the same route, are not held up.
    auto free = co_await r->handle(make("GET", "/free"));
    EXPECT_EQ(free.body, "free");
    EXPECT_EQ((co_await r->handle(make("POST", "/held"))).body, "post");
    EXPECT_EQ(g->entered.load(), 128);
    g->open.cancel();
    for (auto& h : held) EXPECT_EQ((co_await h.join()).body, "done");
    EXPECT_EQ(g->entered.load(), 129);
  }(&router, gate));
}

TEST_F(RouterFixture, HotspotWarningThroughThePipeline) {
  log::ScopedCapture cap("warn");
  HotspotTracker tracker;
  RouterOptions o;
  o.hotspot = &tracker;
  std::uint64_t now = 7'000'000;
  o.now_ms = [&now] { return now; };
  auto router = build_router(nullptr, o);
  for (int i = 0; i < 201; ++i) run(*router, make("GET", "/api/v1/tasks/task_" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) run(*router, make("OPTIONS", "/api/v1/tasks/1"));
  auto ev = cap.find("http request hotspot detected");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("route"), "/api/v1/tasks/:id");
  EXPECT_EQ(ev[0].field("count_10s"), "201");
}

}  // namespace
}  // namespace vq::http
