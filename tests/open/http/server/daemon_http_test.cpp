// The HTTP front door of the real daemon binary, over loopback sockets.
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vq::test {
namespace {

constexpr const char* kToken = "s3cr3t-token";
constexpr std::string_view kReady = "VELQUINE_DAEMON_READY http://";

// One daemon for the whole suite, with an API token, over a scratch data directory.
class DaemonHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    const auto data = (*scratch_ / "data").string();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", data, "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"SPDLOG_LEVEL", "info"}, {"HOME", scratch_->path().string()}},
        {}});
    if (auto line = daemon_->wait_for_line(kReady)) {
      const std::string addr = line->substr(kReady.size());
      port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->err(); }

  static HttpAnswer call(HttpCall c) { return http_call(port_, c); }
  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(DaemonHttp, PreflightNeverGrantsPrivateNetworkAccess) {
  auto r = call({"OPTIONS",
                 "/api/v1/teams",
                 {{"origin", "http://localhost:5173"},
                  {"access-control-request-method", "POST"},
                  {"access-control-request-private-network", "true"}},
                 {}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.empty());
  for (const char* h : {"access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"})
    EXPECT_EQ(r.header(h), "*") << h;
  EXPECT_NE(r.header("vary").find("origin"), std::string::npos);
  EXPECT_NE(r.header("vary").find("access-control-request-method"), std::string::npos);
  for (const char* h : {"access-control-allow-private-network", "access-control-allow-credentials", "access-control-max-age"})
    EXPECT_FALSE(r.has_header(h)) << h;
  // From a page whose real request would be refused, the preflight is refused the same way.
  auto foreign = call({"OPTIONS",
                       "/api/v1/teams",
                       {{"origin", "https://app.example"}, {"access-control-request-method", "POST"}},
                       {}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_NE(foreign.body.find("cross-site request refused"), std::string::npos) << foreign.body;
  EXPECT_FALSE(foreign.has_header("access-control-allow-methods"));
}

TEST_F(DaemonHttp, UnknownPathAndWrongMethod) {
  auto missing = call({"GET", "/nope", {}, {}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
  EXPECT_EQ(missing.header("access-control-expose-headers"), "connect-protocol-version,connect-content-encoding,content-type");
  auto wrong = call({"POST", "/api/rpc/session/chat/stream", {}, {}});
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  auto head = call({"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(DaemonHttp, BodyOverTheRestLimitIsRefused) {
  auto big = call({"POST", "/api/v1/teams/create", {}, std::string(16'777'217, 'x')});
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.header("access-control-allow-origin"), "*");
}

TEST_F(DaemonHttp, TokenSources) {
  const std::string refused = R"({"code":"unauthenticated","message":"authorization token invalid or missing"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    unsigned status;
  };
  const Case cases[] = {
      {{}, "", 401},
      {{{"authorization", std::string("bearer ") + kToken}}, "", 401},
      {{{"authorization", std::string("Bearer ") + kToken}}, "", 200},
      {{{"cookie", std::string("velquine=\"") + kToken + "\""}}, "", 200},
      {{{"x-auth-token", "nope"}, {"x-vault-token", kToken}}, "", 401},
      // A URL token counts on GET and HEAD only.
      {{}, std::string("?token=") + kToken, 401},
  };
  for (const auto& c : cases) {
    auto r = call({"POST", "/velquine.v1.HostService/DoSomething" + c.query, c.headers, "{}"});
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 401) {
      EXPECT_EQ(r.body, refused);
    }
  }
  EXPECT_EQ(call({"GET", std::string("/velquine.v1.HostService/ListSessions?token=") + kToken, {}, {}}).status, 200u);
  auto rest = call({"GET", "/api/v1/teams", {}, {}});
  EXPECT_EQ(rest.status, 401u);
  EXPECT_EQ(rest.body, R"({"error":"unauthorized","message":"authorization token invalid or missing","success":false})");
}

TEST_F(DaemonHttp, ForeignOriginAndHostAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"origin", "http://evil.example"}}, 403},
      {{{"origin", "http://evil.example"}, {"authorization", std::string("Bearer ") + kToken}}, 200},
      {{{"origin", "http://localhost:5173"}}, 200},
      {{{"origin", "null"}}, 403},
      {{{"host", "evil.example"}}, 403},
      {{{"host", "localhost"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = call({"GET", "/api/health", c.headers, {}});
    EXPECT_EQ(r.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
  }
  // WebSocket upgrades too.
  auto ws = call({"GET",
                  "/ws",
                  {{"origin", "https://evil.example"},
                   {"upgrade", "websocket"},
                   {"connection", "Upgrade"},
                   {"sec-websocket-version", "13"},
                   {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                  {}});
  EXPECT_EQ(ws.status, 403u);
}

std::string read_logs(const std::filesystem::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "logs", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// A daemon of its own, so that its first counting window opens with the first request here.
TEST(DaemonHotspot, WarningIsWrittenOnce) {
  ScratchDir scratch;
  DaemonProcess daemon(DaemonProcess::Options{
      {"--data-dir", (scratch / "data").string(), "--host", "127.0.0.1", "--port", "0"},
      {{"SPDLOG_LEVEL", "warn"}, {"HOME", scratch.path().string()}},
      {}});
  auto line = daemon.wait_for_line(kReady);
  ASSERT_TRUE(line) << daemon.err();
  const std::string addr = line->substr(kReady.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  // 230 requests with one route key well inside 10 s: the 201st warns, the rest do not.
  for (int i = 0; i < 230; ++i)
    ASSERT_EQ(http_call(port, {"GET", "/hotspot-probe/" + std::to_string(i), {}, {}}).status, 404u);
  auto count = [&] {
    const std::string text = read_logs(scratch / "data");
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view l(text.data() + start, end - start);
      if (l.find("http request hotspot detected") != std::string_view::npos &&
          l.find("route=/hotspot-probe/:id") != std::string_view::npos)
        ++n;
      start = end + 1;
    }
    return n;
  };
  // The line is written by the daemon's own threads; give the writer a moment.
  std::size_t found = 0;
  for (int attempt = 0; attempt < 1500 && (found = count()) == 0; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(found, 1u) << read_logs(scratch / "data");
  EXPECT_NE(read_logs(scratch / "data").find("count_10s=201"), std::string::npos);
}

}  // namespace
}  // namespace vq::test
