// Who may act through the real daemon binary with a token set: routes that once answered anyone,
// a cookie sent along by another local page, the token in the URL; and the answers a client's
// mistakes get. After every refusal the state is read back unchanged.
#include "domain/extension/package_id.hpp"
#include "domain/fs/layout.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace vq::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAccessToken = "access-t0k";

class AccessDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", data_dir().string(), "--host", "127.0.0.1", "--port", "0"},
        {{"HOME", scratch_->path().string()}, {"VELQUINE_AUTH_TOKEN", kAccessToken}},
        {}});
    port_ = wait_ready_port(*daemon_);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->err(); }

  static fs::path data_dir() { return *scratch_ / "data"; }
  static std::string own_origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  static HttpAnswer call(const std::string& method, const std::string& target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return http_call(port_, {method, target, std::move(headers), std::move(body)});
  }
  static HttpAnswer authed(const std::string& method, const std::string& target, std::string body = {}) {
    return call(method, target, std::move(body), {{"authorization", std::string("Bearer ") + kAccessToken}});
  }
  static std::string sessions() { return authed("POST", "/api/rpc/session/chat/list", "{}").body; }
  static std::size_t files_below(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file();
    return n;
  }

  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// Routes that answered without the token: each refused now, and nothing happened.
TEST_F(AccessDaemon, EveryRouteNeedsTheTokenButTheOpenOnes) {
  const fs::path third_party = extension::get_package_dir(layout::plugin_files_dir(data_dir()), "@acme/keep");
  fs::create_directories(third_party);
  std::ofstream(third_party / "manifest.json") << R"({"id":"@acme/keep","version":"1.0.0"})";
  const std::string upload =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "hello\r\n--b--\r\n";
  const std::string lan_before = authed("GET", "/api/v1/mobile/status").body;
  const std::string sessions_before = sessions();
  const std::size_t attachments_before = files_below(data_dir() / "attachments");
  struct Route {
    const char* method;
    const char* target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Route routes[] = {
      {"GET", "/api/v1/settings", "", {}},
      {"GET", "/api/v1/daemon/info", "", {}},
      {"GET", "/api/v1/providers/custom", "", {}},
      {"GET", "/api/v1/providers/drivers", "", {}},
      {"GET", "/api/v1/extensions", "", {}},
      {"GET", "/api/v1/sessions", "", {}},
      {"GET", "/api/v1/mobile/status", "", {}},
      {"GET", "/api/v1/mobile/pairing-qr", "", {}},
      {"GET", "/api/v1/mobile/paired-devices", "", {}},
      {"POST", "/api/v1/mobile/toggle-lan", R"({"enabled":true})", {}},
      {"POST", "/api/attachments/upload", upload, {{"content-type", "multipart/form-data; boundary=b"}}},
      {"DELETE", "/api/v1/extensions/@acme%2Fkeep", "", {}},
      {"DELETE", "/api/extensions/@acme%2Fkeep", "", {{"authorization", "Bearer wrong"}}},
      {"POST", "/api/rpc/session/chat/create", R"({"title":"x"})", {}},
      {"GET", "/api/v1/extensions/mcp/config", "", {}},
  };
  for (const Route& r : routes) {
    auto headers = r.headers;
    if (std::string(r.method) != "POST" || headers.empty()) headers.emplace_back("content-type", "application/json");
    const auto answer = http_call(port_, {r.method, r.target, headers, r.body});
    EXPECT_EQ(answer.status, 401u) << r.method << " " << r.target << " " << answer.body;
  }
  EXPECT_TRUE(fs::exists(third_party / "manifest.json"));
  EXPECT_EQ(files_below(data_dir() / "attachments"), attachments_before);
  EXPECT_EQ(authed("GET", "/api/v1/mobile/status").body, lan_before);
  EXPECT_EQ(sessions(), sessions_before);
  // The open ones, and the webhook answering for its own secret rather than the token.
  for (const char* target : {"/api/health", "/health", "/api/openapi.json", "/docs", "/swagger"})
    EXPECT_EQ(call("GET", target).status, 200u) << target;
  EXPECT_NE(call("POST", "/api/v1/webhooks/conn-nope", "{}").status, 401u);
  // With the token the same delete goes through: the refusal was all that stood in its way.
  EXPECT_EQ(authed("DELETE", "/api/v1/extensions/@acme%2Fkeep").status, 200u);
  EXPECT_FALSE(fs::exists(third_party / "manifest.json"));
}

// The cookie vouches for the daemon's own pages only; the token in the URL counts on GET and
// HEAD, on every face alike.
TEST_F(AccessDaemon, CookieAndUrlToken) {
  const std::string cookie = std::string("velq=") + kAccessToken;
  const std::string before = sessions();
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::vector<std::pair<std::string, std::string>> ws = {
      {"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-version", "13"},
      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [](std::vector<std::pair<std::string, std::string>> a,
                 const std::vector<std::pair<std::string, std::string>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case refused[] = {
      {"page of a development server", "POST", "/api/rpc/session/chat/create",
       {{"cookie", cookie}, {"origin", "http://localhost:5173"}}, 401},
      {"page on another port of this address", "POST", "/velquine.v1.HostService/CreateSession",
       {{"cookie", cookie}, {"origin", "http://127.0.0.1:5173"}}, 401},
      {"WebSocket with a wrong URL token", "GET", "/ws?token=wrong",
       with({{"cookie", cookie}, {"origin", "http://localhost:5173"}}, ws), 401},
      {"GET that starts a turn, from a page that sends no Origin", "GET",
       "/api/rpc/session/chat/stream?sessionId=s&content=hi", {{"cookie", cookie}, {"sec-fetch-site", "same-site"}},
       401},
      {"URL token on an RPC POST", "POST", std::string("/api/rpc/session/chat/create?token=") + kAccessToken, {}, 401},
      {"URL token on a Connect POST", "POST",
       std::string("/velquine.v1.HostService/CreateSession?token=") + kAccessToken, {}, 401},
  };
  for (const Case& c : refused) {
    const auto answer = call(c.method, c.target, R"({"title":"ridden"})", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
  EXPECT_EQ(sessions(), before);

  const Case accepted[] = {
      {"the daemon's own page", "POST", "/api/rpc/session/chat/list", {{"cookie", cookie}, {"origin", own_origin()}},
       200},
      {"no page at all", "POST", "/api/rpc/session/chat/list", {{"cookie", cookie}}, 200},
      {"URL token on an RPC GET", "GET", std::string("/api/rpc/session/chat/list?token=") + kAccessToken, {}, 200},
      {"URL token on a Connect GET", "GET", std::string("/velquine.v1.HostService/ListSessions?token=") + kAccessToken,
       {}, 200},
      {"URL token on a REST GET", "GET", std::string("/api/v1/teams?token=") + kAccessToken, {}, 200},
      {"URL token on a guarded GET that once read headers only", "GET",
       std::string("/api/v1/daemon/diagnostics?token=") + kAccessToken, {}, 200},
  };
  for (const Case& c : accepted) {
    const auto answer = call(c.method, c.target, c.method == std::string("POST") ? "{}" : "", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
  const auto created = call("POST", "/api/rpc/session/chat/create", R"({"title":"mine"})",
                            {{"cookie", cookie}, {"origin", own_origin()}});
  EXPECT_EQ(created.status, 200u) << created.body;
  EXPECT_NE(sessions().find("mine"), std::string::npos);
}

// A client's mistakes get a 4xx that says what to fix, in the daemon's words; refused
// requests change nothing.
TEST_F(AccessDaemon, MistakesGetTheirOwnAnswers) {
  const std::string before = sessions();
  const std::uint16_t dead = free_tcp_port();
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
    std::string says;
  };
  const Case cases[] = {
      {"POST", "/api/v1/teams/create", R"({"title":)", 400, "invalid JSON request: EOF while parsing"},
      {"POST", "/api/v1/space/ensure", R"({"name":)", 400, "invalid JSON request"},
      {"DELETE", "/api/extensions/..", "", 400, "must match @org/pkg"},
      {"DELETE", "/api/v1/plugins/a%2F..%2Fb", "", 400, "must match @org/pkg"},
      {"POST", "/api/v1/extensions/bundles/preview", R"({"source":"@evil/../../x"})", 400, "must match @org/name"},
      {"POST", "/api/v1/extensions/bundles/preview",
       R"({"source":"http://127.0.0.1:)" + std::to_string(dead) + R"(/b.tar.gz"})", 503,
       "cannot connect to 127.0.0.1:" + std::to_string(dead)},
      // Loopback is decided on the address, not its spelling.
      {"POST", "/api/v1/extensions/bundles/preview",
       R"({"source":"http://[0:0:0:0:0:0:0:1]:)" + std::to_string(dead) + R"(/b.tar.gz"})", 503,
       "bundle download failed"},
      {"POST", "/api/v1/extensions/bundles/preview", R"({"source":"http://127.0.0.999:9/b.tar.gz"})", 400,
       "bundle URL must use HTTPS or loopback HTTP without credentials"},
      {"POST", "/api/rpc/session/chat/create", "[1,2]", 400, "must be a JSON object"},
      {"POST", "/api/rpc/session/chat/create", R"({"title":123})", 400, "title must be a string"},
      {"POST", "/velquine.v1.HostService/CreateSession", "[1,2]", 400, "must be a JSON object"},
  };
  for (const Case& c : cases) {
    const auto answer = authed(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << answer.body;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.target << " -> " << answer.body;
    for (const char* library : {"json.exception", "Could not", "curl", "filesystem error"})
      EXPECT_EQ(answer.body.find(library), std::string::npos) << c.target << " -> " << answer.body;
  }
  EXPECT_EQ(sessions(), before);
  const auto teams = json::parse(authed("GET", "/api/v1/teams").body, nullptr, false);
  EXPECT_EQ(teams.dump().find("\"title\""), std::string::npos) << teams.dump();

  // The Connect face reads the first member that is text: a title that is none takes the default.
  const auto made = authed("POST", "/velquine.v1.HostService/CreateSession", R"({"title":123})");
  EXPECT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(json::parse(made.body, nullptr, false).value("title", ""), "New Chat") << made.body;
}

}  // namespace
}  // namespace vq::test
