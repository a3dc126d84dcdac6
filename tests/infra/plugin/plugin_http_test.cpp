// The plugin HTTP host functions against a scripted loopback server: redirects under the
// host's rules, response headers and bodies as the guest sees them, streaming, and the
// credential masked on every text that comes back.
#include "infra/plugin/plugin_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log/capture.hpp"
#include "support/loopback_http_server.hpp"

namespace vq::plugin {
namespace {

using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::ScriptedResponse;

constexpr std::string_view kSecret = "sk-secret";

ScriptedResponse redirect(int status, std::string location, std::string body = "moved") {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse text(std::string body, test::HeaderList headers = {}) {
  ScriptedResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class PluginHttp : public ::testing::Test {
 protected:
  PluginHttp() {
    context_->network.allowedHosts = {"127.0.0.1"};
    context_->network.outboundDomains = {"example.com"};
    context_->credential = " sk-secret ";
    context_->allowed_base_url = server_.url("/");
    context_->clients = build_plugin_http_clients();
  }

  HttpResult<HttpResponse> call(HttpRequest r) { return runtime_->block_on(plugin_http_request(context_, std::move(r))); }
  HttpResponse ok(HttpRequest r) {
    auto result = call(std::move(r));
    if (auto* f = std::get_if<std::string>(&result)) ADD_FAILURE() << *f;
    return std::holds_alternative<HttpResponse>(result) ? std::get<HttpResponse>(std::move(result)) : HttpResponse{};
  }
  std::string failure(HttpRequest r) {
    auto result = call(std::move(r));
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(succeeded)";
  }
  static HttpRequest req(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
    HttpRequest r{std::move(method), std::move(url), {}, std::nullopt, std::nullopt};
    if (body) r.body = std::move(*body);
    return r;
  }
  // The requests the server got for `path`.
  std::vector<RecordedRequest> got(const LoopbackHttpServer& server, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 2});
  LoopbackHttpServer server_;
  std::shared_ptr<PluginHttpContext> context_ = std::make_shared<PluginHttpContext>();
};

TEST_F(PluginHttp, RedirectsChangeMethodAndBodyByStatus) {
  server_.on("/target", text("arrived"));
  struct Case {
    std::string method;
    int status;
    std::string expected_method;
    bool keeps_body;
  } cases[] = {
      {"POST", 302, "GET", false}, {"post", 301, "GET", false}, {"PUT", 301, "PUT", true},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"HEAD", 303, "HEAD", false},
      {"DELETE", 303, "GET", false}, {"PATCH", 302, "PATCH", true},
  };
  for (const Case& c : cases) {
    const std::string from = "/from/" + c.method + std::to_string(c.status);
    server_.on(from, redirect(c.status, "../target"));  // relative to the current URL
    const auto before = got(server_, "/target").size();
    const HttpResponse r = ok(req(c.method, server_.url(from), std::string("payload")));
    EXPECT_EQ(r.status, 200) << from;
    auto arrived = got(server_, "/target");
    ASSERT_EQ(arrived.size(), before + 1) << from;
    EXPECT_EQ(arrived.back().method, c.expected_method) << from;
    if (c.expected_method != "HEAD") {
      EXPECT_EQ(arrived.back().body, c.keeps_body ? "payload" : "") << from;
    }
  }
}

TEST_F(PluginHttp, FollowsFiveRedirectsAndFailsOnTheSixth) {
  for (int i = 0; i < 7; ++i) server_.on("/hop/" + std::to_string(i), redirect(302, "/hop/" + std::to_string(i + 1)));
  server_.on("/end", text("done"));
  server_.on("/five/5", text("done"));
  for (int i = 0; i < 5; ++i) server_.on("/five/" + std::to_string(i), redirect(302, "/five/" + std::to_string(i + 1)));
  EXPECT_EQ(ok(req("GET", server_.url("/five/0"))).body, "done");
  EXPECT_EQ(failure(req("GET", server_.url("/hop/0"))), "[INVALID_ARGUMENT] too many HTTP redirects (more than 5)");

  // After five redirects: a sixth to a non-HTTP URL is the answer; one to a refused host still fails.
  server_.on("/five/5", redirect(302, "ftp://127.0.0.1/x", "sixth"));
  const HttpResponse sixth = ok(req("GET", server_.url("/five/0")));
  EXPECT_EQ(sixth.status, 302);
  EXPECT_EQ(sixth.body, "sixth");
  server_.on("/five/5", redirect(302, "http://refused.test/"));
  EXPECT_EQ(failure(req("GET", server_.url("/five/0"))), "[INVALID_ARGUMENT] too many HTTP redirects (more than 5)");
}

// A whole body is held in memory for http-request only up to 64 MiB; http-stream has no limit.
TEST_F(PluginHttp, AWholeBodyPast64MiBFailsTheRequestButNotTheStream) {
  constexpr std::size_t kLimit = 64u << 20;
  server_.on("/big", text(std::string(kLimit + 1, 'x')));
  EXPECT_EQ(failure(req("GET", server_.url("/big"))),
            "[INVALID_ARGUMENT] the answer passed its bound of 67108864 bytes; read it with http-stream");
  auto streamed = runtime_->block_on([](std::shared_ptr<PluginHttpContext> ctx, HttpRequest request) -> rt::Task<std::size_t> {
    auto opened = co_await plugin_http_stream(ctx, std::move(request));
    if (!std::holds_alternative<HttpStreamResponse>(opened)) co_return 0;
    auto& body = std::get<HttpStreamResponse>(opened).body;
    std::size_t total = 0;
    while (auto piece = co_await body->read(1u << 20)) total += piece->size();
    co_return total;
  }(context_, req("GET", server_.url("/big"))));
  EXPECT_EQ(streamed, kLimit + 1);
}

TEST_F(PluginHttp, RedirectsNotFollowedComeBackAsTheAnswer) {
  ScriptedResponse no_location;
  no_location.status = 302;
  no_location.body = "nowhere";
  server_.on("/none", no_location);
  server_.on("/ftp", redirect(301, "ftp://127.0.0.1/file", "ftp body"));
  server_.on("/refused", redirect(307, "http://refused.test/x", "refused body"));
  server_.on("/other-port", redirect(302, "http://127.0.0.1:1/x?k=sk-secret", "leak body"));
  server_.on("/not-found", [](const RecordedRequest&) {
    ScriptedResponse r;
    r.status = 404;
    r.body = "missing";
    return r;
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/none", 302, "nowhere"},
      {"/ftp", 301, "ftp body"},
      {"/refused", 307, "refused body"},
      {"/other-port", 302, "leak body"},  // the credential would go to another origin
      {"/not-found", 404, "missing"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = ok(req("GET", server_.url(c.path)));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(PluginHttp, CrossOriginRedirectDropsSensitiveHeaders) {
  LoopbackHttpServer other;
  other.on("/t", text("ok"));
  server_.on("/t", text("ok"));
  server_.on("/cross", redirect(302, other.url("/t")));
  server_.on("/same", redirect(302, "/t"));
  HttpRequest r = req("GET", server_.url("/cross"));
  r.headers = {{"AUTHORIZATION", "Bearer {{credential}}"}, {"Cookie", "c=1"}, {"x-Api-Key", "k"}, {"Api-Key", "k"},
               {"Proxy-Authorization", "p"}, {"X-Token", "t={{credential}}"}, {"X-Keep", "kept"}};
  ok(r);
  auto crossed = got(other, "/t");
  ASSERT_EQ(crossed.size(), 1u);
  for (std::string_view name : {"authorization", "cookie", "x-api-key", "api-key", "proxy-authorization", "x-token"})
    EXPECT_FALSE(crossed[0].has_header(name)) << name;
  EXPECT_EQ(crossed[0].header("x-keep"), "kept");

  r.url = server_.url("/same");
  ok(r);
  auto same = got(server_, "/t");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(same[0].header("x-token"), "t=sk-secret");
}

TEST_F(PluginHttp, ExplicitDefaultPortIsTheSameOrigin) {
  // Through the provider proxy (the scripted server), so that port 80 needs no listener.
  context_->provider_proxy = "127.0.0.1:" + std::to_string(server_.port());
  context_->allowed_base_url = "http://api.example.com";
  // The proxy may see the target with or without the default port.
  server_.on("http://api.example.com:80/r", redirect(302, "http://api.example.com/t"));
  server_.on("http://api.example.com/r", redirect(302, "http://api.example.com/t"));
  server_.on("http://api.example.com/t", text("ok"));
  HttpRequest r = req("GET", "http://api.example.com:80/r");
  r.headers = {{"Authorization", "Bearer {{credential}}"}};
  EXPECT_EQ(ok(r).body, "ok");
  auto arrived = got(server_, "http://api.example.com/t");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].header("authorization"), "Bearer sk-secret");
}

TEST_F(PluginHttp, ResponseTextIsCleanedAndMasked) {
  ScriptedResponse r;
  r.headers = {{"X-A", "1"}, {"X-Bad", "caf\xc3\xa9"}, {"X-Echo", "key sk-secret"}, {"X-A", "2"}, {"X-C", "3"}};
  r.body = "bad \xff\xfe utf8, key=sk-secret";
  server_.on("/text", r);
  const HttpResponse resp = ok(req("GET", server_.url("/text")));
  HeaderPairs mine;
  for (const auto& h : resp.headers)
    if (h.first.starts_with("x-")) mine.push_back(h);
  EXPECT_EQ(mine, (HeaderPairs{{"x-a", "1"}, {"x-a", "2"}, {"x-echo", "key ***"}, {"x-c", "3"}}));
  EXPECT_EQ(resp.body, "bad \xef\xbf\xbd\xef\xbf\xbd utf8, key=***");
}

TEST_F(PluginHttp, SendsBodiesAsGiven) {
  server_.on("/in", text("ok"));
  HttpRequest plain = req("POST", server_.url("/in"), std::string("{\"a\":1}"));
  ok(plain);
  context_->media_handles = {{std::string("IMAGEBYTES"), "media://1", "image/png", "a.png"}};
  HttpRequest form = req("POST", server_.url("/in"));
  form.body = std::vector<FormPart>{{"purpose", "vision", std::nullopt, std::nullopt},
                                    {"file", "media://1", std::nullopt, std::nullopt}};
  ok(form);
  auto in = got(server_, "/in");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].body, "{\"a\":1}");
  EXPECT_FALSE(in[0].has_header("content-type"));
  EXPECT_NE(in[1].header("content-type").find("multipart/form-data; boundary="), std::string::npos);
  for (std::string_view piece : {"name=\"purpose\"", "vision", "name=\"file\"; filename=\"a.png\"",
                                 "Content-Type: image/png", "IMAGEBYTES"})
    EXPECT_NE(in[1].body.find(piece), std::string::npos) << piece;
}

TEST_F(PluginHttp, FailuresAreMessagesWithTheCredentialMasked) {
  context_->allowed_base_url = "http://127.0.0.1:1/";
  const std::string dead = failure(req("GET", "http://127.0.0.1:1/?k={{credential}}"));
  EXPECT_TRUE(dead.starts_with("error sending request for url (http://127.0.0.1:1/?k=***)")) << dead;
  EXPECT_EQ(dead.find(kSecret), std::string::npos);

  EXPECT_EQ(failure(req("GE T", server_.url("/"))), "[INVALID_ARGUMENT] invalid HTTP method: GE T");
  HttpRequest bad_type = req("POST", server_.url("/"));
  context_->media_handles = {{std::string("x"), "media://1", "", ""}};
  bad_type.body = std::vector<FormPart>{{"f", "media://1", std::nullopt, std::string("not a type")}};
  EXPECT_TRUE(failure(bad_type).starts_with("[INVALID_ARGUMENT] invalid media content type: "));

  ScriptedResponse slow = text("late");
  slow.delay = std::chrono::milliseconds(3000);
  server_.on("/slow", slow);
  HttpRequest timed = req("GET", server_.url("/slow"));
  timed.timeout_ms = 100;
  const std::string timed_out = failure(timed);
  EXPECT_TRUE(timed_out.starts_with("error sending request for url (")) << timed_out;
}

TEST_F(PluginHttp, StreamDeliversTheBodyInBoundedReads) {
  std::string body;
  for (int i = 0; body.size() < 100 * 1024; ++i) body += std::to_string(i) + ",";
  body.resize(100 * 1024);
  ScriptedResponse r;
  for (std::size_t at = 0; at < body.size(); at += 7000) r.chunks.push_back(body.substr(at, 7000));
  server_.on("/stream", r);

  auto read_all = [](std::shared_ptr<PluginHttpContext> ctx, HttpRequest request) -> rt::Task<std::vector<std::string>> {
    auto opened = co_await plugin_http_stream(ctx, std::move(request));
    std::vector<std::string> reads;
    if (auto* f = std::get_if<std::string>(&opened)) {
      reads.push_back("failed: " + *f);
      co_return reads;
    }
    auto& stream = std::get<HttpStreamResponse>(opened);
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(co_await stream.body->read(0), std::string());
    while (auto piece = co_await stream.body->read(4096)) reads.push_back(std::move(*piece));
    EXPECT_EQ(co_await stream.body->read(4096), std::nullopt);
    co_return reads;
  };
  const auto reads = runtime_->block_on(read_all(context_, req("GET", server_.url("/stream"))));
  std::string joined;
  for (const auto& piece : reads) {
    EXPECT_LE(piece.size(), 4096u);
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, body);
}

TEST_F(PluginHttp, CutStreamLogsOneWarningAndEnds) {
  ScriptedResponse r;
  r.chunks = {"first part sk-secret ", "second part"};
  r.cut_mid_body = true;
  server_.on("/cut", r);
  log::ScopedCapture logs("warn");
  auto read_all = [](std::shared_ptr<PluginHttpContext> ctx, HttpRequest request) -> rt::Task<std::string> {
    auto opened = co_await plugin_http_stream(ctx, std::move(request));
    if (auto* f = std::get_if<std::string>(&opened)) co_return "failed: " + *f;
    std::string all;
    auto& body = *std::get<HttpStreamResponse>(opened).body;
    while (auto piece = co_await body.read(1 << 20)) all += *piece;
    co_return all;
  };
  EXPECT_EQ(runtime_->block_on(read_all(context_, req("GET", server_.url("/cut")))),
            "first part sk-secret second part");  // the body itself reaches the guest unmasked
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].target, "velquined::plugin");
  EXPECT_TRUE(events[0].message.starts_with("[INCOMPLETE_STREAM] upstream body read failed: ")) << events[0].message;
}

TEST_F(PluginHttp, TimeLimitCoversTheStreamedBody) {
  // Enough body to fill what curl holds while the reader is away, so the transfer is paused.
  ScriptedResponse r;
  r.chunks.assign(256, std::string(16 * 1024, 'x'));
  server_.on("/long", r);
  log::ScopedCapture logs("warn");
  auto read_late = [](std::shared_ptr<PluginHttpContext> ctx, HttpRequest request) -> rt::Task<std::size_t> {
    auto opened = co_await plugin_http_stream(ctx, std::move(request));
    if (std::holds_alternative<std::string>(opened)) co_return 0;
    auto& body = *std::get<HttpStreamResponse>(opened).body;
    // Well past the limit, so that it runs out while the transfer is paused even on a busy machine.
    co_await rt::sleep(std::chrono::milliseconds(2500));
    std::size_t total = 0;
    while (auto piece = co_await body.read(1 << 20)) total += piece->size();
    co_return total;
  };
  HttpRequest request = req("GET", server_.url("/long"));
  request.timeout_ms = 1000;  // the head arrives well within it
  const std::size_t total = runtime_->block_on(read_late(context_, request));
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, 256u * 16 * 1024);
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("[INCOMPLETE_STREAM] upstream body read failed: ")) << events[0].message;
}

TEST_F(PluginHttp, LoopbackIgnoresTheEnvironmentProxyWhichOtherHostsUse) {
  LoopbackHttpServer proxy;
  proxy.on("http://api.example.com/via-proxy", text("proxied"));
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  context_->clients = build_plugin_http_clients();
  server_.on("/direct", text("direct"));
  const HttpResponse direct = ok(req("GET", server_.url("/direct")));
  const HttpResponse proxied = ok(req("GET", "http://api.example.com/via-proxy"));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_EQ(direct.body, "direct");
  EXPECT_EQ(proxied.body, "proxied");
}

}  // namespace
}  // namespace vq::plugin
