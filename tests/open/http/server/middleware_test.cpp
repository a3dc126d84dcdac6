#include "open/http/server/middleware.hpp"

#include "common/log/capture.hpp"
#include "open/http/server/origin_policy.hpp"

#include <gtest/gtest.h>

namespace vq::http {
namespace {

Request make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(Cors, PreflightAndOrdinaryAnswers) {
  auto pre = cors_preflight_response();
  EXPECT_EQ(pre.status, 200u);
  EXPECT_TRUE(pre.body.empty());
  for (const char* h : {"access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"})
    EXPECT_EQ(pre.headers.get(h), "*") << h;
  EXPECT_EQ(pre.headers.get("vary"), kCorsVary);
  for (const char* h : {"access-control-allow-credentials", "access-control-max-age",
                        "access-control-allow-private-network", "access-control-expose-headers"})
    EXPECT_FALSE(pre.headers.contains(h)) << h;

  Response r = empty_response(404);
  add_cors_headers(r);
  EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
  EXPECT_EQ(r.headers.get("access-control-expose-headers"),
            "connect-protocol-version,connect-content-encoding,content-type");
  EXPECT_EQ(r.headers.get("vary"), kCorsVary);
  EXPECT_FALSE(r.headers.contains("access-control-allow-methods"));
}

TEST(RouteKey, NormalisesIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"/api/v1/tasks/123", "/api/v1/tasks/:id"},
      {"/api/v1/tasks/task_x", "/api/v1/tasks/:id"},
      {"/api/v1/tasks/0f8e1c2a-1b2c-4d5e-8f90-A1B2C3D4E5F6", "/api/v1/tasks/:id"},
      {"/api/v1/tasks/abcdefabcdefabcd", "/api/v1/tasks/abcdefabcdefabcd"},  // no digit
      {"/api/v1/tasks/abcdefabcdefabc1", "/api/v1/tasks/:id"},
      {"/api/v1/tasks/abcdefabcdefab1", "/api/v1/tasks/abcdefabcdefab1"},  // 15 bytes
      {"/api/v1/teams/team_ab12/files", "/api/v1/teams/:id/files"},
      {"/api/v1/x/65f1a2b3c4d5e6f708091a2b", "/api/v1/x/:id"},
      {"/api/agents/memory", "/api/agents/memory"},
      {"//api//v1/ses-9/?q=1", "/api/v1/:id"},
      {"/a/msg-", "/a/:id"},
      {"/a/msgx", "/a/msgx"},
      {"/a/0f8e1c2a-1b2c-4d5e-8f90-a1b2c3d4e5fg", "/a/0f8e1c2a-1b2c-4d5e-8f90-a1b2c3d4e5fg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_route_path(in), out) << in;
}

TEST(Hotspot, WarnsOncePerWindowAndAgainAfterTenSeconds) {
  HotspotTracker t;
  const std::uint64_t t0 = 1'000'000;
  int warnings = 0;
  std::optional<std::uint64_t> first;
  for (int i = 1; i <= 1000; ++i) {
    auto w = t.record("GET", "/api/health", t0 + static_cast<std::uint64_t>(i));
    if (w) {
      ++warnings;
      if (!first) first = w;
      EXPECT_EQ(i, 201);
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(first, 201u);
  // Another method is another key.
  EXPECT_FALSE(t.record("POST", "/api/health", t0 + 1001));
  // A new window counts from zero: its 201st request warns again, 10 s after the last warning.
  std::optional<std::uint64_t> again;
  for (int i = 0; i < 201; ++i) again = t.record("GET", "/api/health", t0 + 10'500 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(again, 201u);
}

TEST(Hotspot, WarningRepeatsOnlyTenSecondsAfterTheLast) {
  HotspotTracker t;
  const std::uint64_t t0 = 5'000'000;
  auto burst = [&](std::uint64_t at, int n) {
    std::vector<std::uint64_t> warned;
    for (int i = 0; i < n; ++i)
      if (auto w = t.record("GET", "/x", at)) warned.push_back(*w);
    return warned;
  };
  EXPECT_TRUE(burst(t0, 200).empty());  // opens the window at t0
  EXPECT_EQ(burst(t0 + 5'000, 1), std::vector<std::uint64_t>{201});
  // The next window opens at t0 + 10 s, only 5 s after the warning: no warning yet ...
  EXPECT_TRUE(burst(t0 + 10'000, 250).empty());
  // ... until 10 s after the last one, still inside that window.
  EXPECT_EQ(burst(t0 + 15'000, 1), std::vector<std::uint64_t>{251});
  EXPECT_TRUE(burst(t0 + 15'001, 100).empty());
}

TEST(Hotspot, KeyCapStopsCountingNewKeys) {
  HotspotTracker t;
  for (std::size_t i = 0; i < HotspotTracker::kMaxKeys; ++i) t.record("GET", "/k" + std::to_string(i), 100);
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(t.record("GET", "/new", 100));
  // Known keys still count.
  std::optional<std::uint64_t> w;
  for (int i = 0; i < 200; ++i) w = t.record("GET", "/k0", 100);
  EXPECT_EQ(w, 201u);
}

TEST(Hotspot, LogsWarningFields) {
  log::ScopedCapture cap("warn");
  HotspotTracker t;
  for (int i = 0; i < 205; ++i) t.record_and_log("GET", "/api/v1/tasks/:id", 50);
  auto ev = cap.find("http request hotspot detected");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "velquined_open::http_adapter");
  EXPECT_EQ(ev[0].field("perf_hotspot"), "true");
  EXPECT_EQ(ev[0].field("method"), "GET");
  EXPECT_EQ(ev[0].field("route"), "/api/v1/tasks/:id");
  EXPECT_EQ(ev[0].field("count_10s"), "201");
}

TEST(Tracing, SpanRedactsTokenAndDefaultsRequestId) {
  auto span = make_request_span(make("GET", "/ws?a=1&token=s3cr3t&%74oken=x&tokens=y"));
  EXPECT_EQ(span.request_id, "-");
  EXPECT_EQ(span.uri, "/ws?a=[redacted]&token=[redacted]&%74oken=[redacted]&tokens=[redacted]");
  EXPECT_EQ(redact_token_query("/s?content=hello&flag&empty="), "/s?content=[redacted]&flag&empty=");
  EXPECT_EQ(make_request_span(make("GET", "/a", {{"x-request-id", "r-1"}})).request_id, "r-1");
  EXPECT_EQ(make_request_span(make("GET", "/a", {{"x-request-id", "r\x7f"}})).request_id, "-");
  EXPECT_EQ(redact_token_query("/plain"), "/plain");
}

TEST(Tracing, SlowAndFailedResponses) {
  struct Case {
    unsigned status;
    std::uint64_t latency;
    bool slow;
    bool failed;
  };
  const Case cases[] = {{200, 999, false, false}, {200, 1000, true, false}, {503, 3, false, true}, {404, 0, false, false}};
  for (const auto& c : cases) {
    log::ScopedCapture cap("info");
    log_response(RequestSpan{"-", "GET", "/a"}, c.status, c.latency);
    auto fin = cap.find("finished processing request");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].field("latency"), std::to_string(c.latency) + " ms");
    EXPECT_EQ(fin[0].field("status"), std::to_string(c.status));
    EXPECT_EQ(fin[0].field("request_id"), "-");
    EXPECT_EQ(cap.find("perf_degrade: slow daemon request").size(), c.slow ? 1u : 0u) << c.latency;
    EXPECT_EQ(cap.find("response failed").size(), c.failed ? 1u : 0u) << c.status;
  }
}

TEST(Guard, HostAndOrigin) {
  const std::optional<std::string> token = std::string("tok");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    bool loopback_bound;
    bool refused;
    const char* what;
  };
  const Case cases[] = {
      {{{"host", "127.0.0.1:4100"}}, "/", true, false, "loopback address"},
      {{{"host", "localhost"}}, "/", true, false, "localhost"},
      {{{"host", "LOCALHOST:80"}}, "/", true, false, "case of localhost"},
      {{{"host", "[::1]:4100"}}, "/", true, false, "IPv6 loopback"},
      {{{"host", "127.8.9.10"}}, "/", true, false, "127/8"},
      {{}, "/", true, false, "no host"},
      {{{"host", "evil.example:4100"}}, "/", true, true, "rebound name"},
      {{{"host", "127.0.0.1.evil.example"}}, "/", true, true, "loopback-looking name"},
      {{{"host", "192.168.1.5:4100"}}, "/", true, true, "LAN address while loopback-bound"},
      {{{"host", "192.168.1.5:4100"}}, "/", false, false, "LAN address when exposed"},
      {{{"host", "[::1]x"}}, "/", true, true, "junk after the brackets"},
      {{{"host", "::1"}}, "/", true, false, "IPv6 loopback without brackets"},
      {{{"host", "fe80::1"}}, "/", true, true, "other IPv6 address"},
      {{{"host", "127.0.0.1"}, {"origin", "http://evil.example"}}, "/", true, true, "foreign origin"},
      {{{"host", "127.0.0.1"}, {"origin", "https://evil.example:443"}}, "/", true, true, "foreign https origin"},
      {{{"host", "127.0.0.1"}, {"origin", "http://localhost:5173"}}, "/", true, false, "loopback dev origin"},
      {{{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1"}}, "/", true, false, "loopback origin"},
      {{{"host", "127.0.0.1"}, {"origin", "null"}}, "/", true, true, "sandboxed or file page"},
      {{{"host", "127.0.0.1"}, {"origin", "file://"}}, "/", true, true, "file page"},
      {{{"host", "127.0.0.1"}, {"origin", "chrome-extension://abc"}}, "/", true, true, "extension page"},
      {{{"host", "127.0.0.1"}, {"origin", "app://desktop"}}, "/", true, true, "app scheme not configured"},
      {{{"host", "127.0.0.1"}, {"origin", "http://localhost@evil.example"}}, "/", true, true, "user part"},
      {{{"host", "127.0.0.1"}, {"sec-fetch-site", "cross-site"}}, "/", true, true, "the browser says cross-site"},
      {{{"host", "127.0.0.1"}, {"sec-fetch-site", "same-origin"}}, "/", true, false, "same origin"},
      {{{"host", "127.0.0.1"}, {"sec-fetch-site", "cross-site"}, {"x-auth-token", "tok"}}, "/", true, false,
       "cross-site with a header token"},
      {{{"host", "127.0.0.1"}, {"origin", "null"}, {"cookie", "a=tok"}}, "/", true, true, "a cookie never vouches"},
      {{{"host", "127.0.0.1"}, {"origin", "http://evil.example"}, {"authorization", "Bearer tok"}}, "/", true, false,
       "foreign origin with the token"},
      {{{"host", "127.0.0.1"}, {"origin", "http://evil.example"}}, "/ws?token=tok", true, false, "token in the query"},
      {{{"host", "127.0.0.1"}, {"origin", "http://evil.example"}}, "/ws?token=bad", true, true, "wrong token"},
  };
  for (const auto& c : cases) {
    Request r = make("GET", c.target, c.headers);
    auto res = guard_request_origin(r, c.loopback_bound, [&]() -> const auto& { return token; });
    EXPECT_EQ(res.has_value(), c.refused) << c.what;
    if (res) {
      EXPECT_EQ(res->status, 403u) << c.what;
      EXPECT_NE(res->body.find("\"error\":\"permission_denied\""), std::string::npos) << res->body;
    }
  }
  // With no token configured a foreign origin can never pass.
  Request r = make("GET", "/", {{"origin", "http://evil.example"}, {"authorization", "Bearer "}});
  const std::optional<std::string> none;
  EXPECT_TRUE(guard_request_origin(r, true, [&]() -> const auto& { return none; }));
}

TEST(Guard, ExtraOriginsAreExactAndNeverWildcards) {
  const auto extra = parse_allowed_origins(" app://desktop ,*, null,https://*.example,,http://x.test:8080");
  EXPECT_EQ(extra, (std::vector<std::string>{"app://desktop", "http://x.test:8080"}));
  EXPECT_TRUE(is_trusted_origin("app://desktop", extra));
  EXPECT_TRUE(is_trusted_origin("APP://desktop", extra));
  EXPECT_FALSE(is_trusted_origin("app://desktop.evil", extra));
  EXPECT_FALSE(is_trusted_origin("null", extra));
  EXPECT_TRUE(is_trusted_origin("http://[::1]:3000", {}));
  EXPECT_FALSE(is_trusted_origin("http://127.0.0.1.evil.example", {}));
}

TEST(TimeoutReplies, Bodies) {
  auto t = request_timeout_response();
  EXPECT_EQ(t.status, 408u);
  EXPECT_EQ(t.body, R"({"error":"request_timeout","message":"request timed out after 30s","success":false})");
  auto s = service_error_response("boom");
  EXPECT_EQ(s.status, 503u);
  EXPECT_EQ(s.body, R"({"error":"service_unavailable","message":"service error: boom","success":false})");
  EXPECT_EQ(s.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace vq::http
