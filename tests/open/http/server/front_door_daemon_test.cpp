// The daemon's front door against a hostile web page, a slow or broken client and a user's
// mistakes: the real binary over raw loopback sockets, in its default set-up (no token).
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace vq::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string all_logs(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) all += slurp(e.path());
  return all;
}

class FrontDoor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", data_dir().string(), "--port", "0"},
        {{"HOME", scratch_->path().string()}, {"SPDLOG_LEVEL", "info"}},
        {}});
    port_ = wait_ready_port(*daemon_);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->err(); }

  static fs::path data_dir() { return *scratch_ / "data"; }
  static HttpAnswer call(HttpCall c) { return http_call(port_, c); }
  static HttpAnswer post(const std::string& target, std::string body) { return call({"POST", target, {}, std::move(body)}); }
  static std::string create_session() {
    auto r = post("/api/rpc/session/chat/create", R"({"title":"t"})");
    return nlohmann::json::parse(r.body).at("id").get<std::string>();
  }

  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

std::string get_with(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

TEST_F(FrontDoor, RawRequests) {
  const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      // Pages of other sites, whatever their scheme.
      {"sandboxed page", get_with("/api/health", "Origin: null\r\n"), 403},
      {"file page", get_with("/velquine.v1.HostService/ListSessions", "Origin: file://\r\n"), 403},
      {"extension page", get_with("/api/health", "Origin: chrome-extension://abcdef\r\n"), 403},
      {"foreign site", get_with("/api/health", "Origin: https://evil.example\r\n"), 403},
      {"origin with credentials", get_with("/api/health", "Origin: http://user@127.0.0.1\r\n"), 403},
      {"websocket from a sandboxed page",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n" + ws + "\r\n", 403},
      {"the browser says cross-site", get_with("/velquine.v1.HostService/ListSessions", "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"loopback page", get_with("/api/health", "Origin: http://localhost:5173\r\n"), 200},
      {"same-origin fetch", get_with("/api/health", "Sec-Fetch-Site: same-origin\r\n"), 200},
      // GET only for methods that change nothing.
      {"GET that would write settings", get_with("/velquine.v1.HostService/SaveSpaceSettings", ""), 405},
      {"GET that would create a session", get_with("/velquine.v1.HostService/CreateSession?title=x", ""), 405},
      {"GET that would delete a session", get_with("/api/rpc/session/chat/delete", ""), 405},
      {"GET that would register an MCP server", get_with("/api/rpc/mcp/server/register", ""), 405},
      {"GET of a listing", get_with("/velquine.v1.HostService/ListSessions", ""), 200},
      {"RPC GET of a listing", get_with("/api/rpc/session/chat/list", ""), 200},
      // Malformed HTTP is answered before the connection closes.
      {"garbage", "hello there\r\n\r\n", 400},
      {"unknown version", "GET /api/health HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"length and chunked together",
       "POST /api/rpc/session/chat/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk",
       "POST /velquine.v1.HostService/ListSessions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n",
       400},
      {"100 KB header", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100'000, 'a') + "\r\n\r\n",
       431},
      {"70 KB URL", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
      {"NUL in the path", std::string("GET /api/he\0lth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 45), 400},
      {"HTTP/1.1 without Host", "GET /api/health HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /api/health HTTP/1.0\r\n\r\n", 200},
      // A body over the limit is refused from the declared length before any byte of it.
      {"16 MiB and one byte declared to an RPC",
       "POST /api/rpc/session/chat/history HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n", 413},
  };
  const fs::path models = data_dir() / "core" / "models.json";
  const std::string models_before = slurp(models);
  const auto sessions_before = call({"POST", "/api/rpc/session/chat/list", {}, "{}"}).body;
  for (const auto& c : cases) EXPECT_EQ(status_of(raw_exchange(port_, c.bytes)), c.status) << c.what;

  // Nothing the refused requests asked for happened.
  EXPECT_EQ(slurp(models), models_before);
  EXPECT_EQ(call({"POST", "/api/rpc/session/chat/list", {}, "{}"}).body, sessions_before);
  EXPECT_EQ(call({"GET", "/api/health", {}, {}}).status, 200u);
}

// Every RPC operation the API document offers by GET answers a GET; the operations that
// change state still refuse it, and the refusal changes nothing.
TEST_F(FrontDoor, DocumentedReadOperationsAnswerGet) {
  const auto doc = nlohmann::json::parse(call({"GET", "/api/openapi.json", {}, ""}).body);
  std::size_t reads = 0;
  for (const auto& [path, verbs] : doc.at("paths").items()) {
    if (!path.starts_with("/api/rpc/") || !verbs.contains("get")) continue;
    // The event streams are routes of their own, reached by an upgrade or a stream request.
    if (path.find("/stream") != std::string::npos) continue;
    ++reads;
    const auto got = call({"GET", path, {}, ""});
    EXPECT_NE(got.status, 405u) << path << ": " << got.body;
    EXPECT_LT(got.status, 500u) << path << ": " << got.body;
  }
  EXPECT_GE(reads, 5u);
  const auto prefs = call({"GET", "/api/rpc/user/preferences/get", {}, ""});
  EXPECT_EQ(prefs.status, 200u) << prefs.body;

  const fs::path models = data_dir() / "core" / "models.json";
  const std::string models_before = slurp(models);
  const auto sessions_before = call({"POST", "/api/rpc/session/chat/list", {}, "{}"}).body;
  for (const char* path : {"/api/rpc/tool/execution/run", "/api/rpc/session/chat/create",
                           "/api/rpc/provider/custom/upsert", "/api/rpc/vault/sync/push"}) {
    const auto refused = call({"GET", path, {}, ""});
    EXPECT_EQ(refused.status, 405u) << path << ": " << refused.body;
  }
  EXPECT_EQ(slurp(models), models_before);
  EXPECT_EQ(call({"POST", "/api/rpc/session/chat/list", {}, "{}"}).body, sessions_before);
}

TEST_F(FrontDoor, BodyLimitsAreExactAndDeepJsonIsHarmless) {
  const std::size_t rpc_limit = 16'777'216;  // the REST routes' limit
  const std::size_t connect_limit = 2'097'152;
  EXPECT_NE(post("/api/rpc/session/chat/list", std::string(rpc_limit, ' ')).status, 413u);
  EXPECT_EQ(post("/api/rpc/session/chat/list", std::string(rpc_limit + 1, ' ')).status, 413u);
  EXPECT_NE(post("/velquine.v1.HostService/ListSessions", std::string(connect_limit, ' ')).status, 413u);
  EXPECT_EQ(post("/velquine.v1.HostService/ListSessions", std::string(connect_limit + 1, ' ')).status, 413u);
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const char* target : {"/api/rpc/session/chat/create", "/velquine.v1.HostService/CreateSession"}) {
    const auto r = post(target, deep);
    EXPECT_LT(r.status, 500u) << target << " " << r.body;
  }
  EXPECT_EQ(call({"GET", "/api/health", {}, {}}).status, 200u);
}

TEST_F(FrontDoor, MistakesGetClearAnswers) {
  const std::string sid = create_session();
  const std::string long_text(20'000, 'a');
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string says;
  };
  const Case cases[] = {
      {"/api/rpc/session/chat/create", R"({"title":)", 400, "not valid JSON"},
      {"/api/rpc/session/chat/create", R"({"title":")" + long_text + R"("})", 400, "title is 20000 bytes long"},
      {"/api/rpc/session/chat/create", R"({"title":"t","projectId":")" + long_text + R"("})", 400, "projectId"},
      {"/velquine.v1.HostService/CreateSession", R"({"title":")" + long_text + R"("})", 400, "title"},
      {"/velquine.v1.HostService/CreateSession", R"({"title":)", 400, "not valid JSON"},
      {"/velquine.v1.ChatService/StreamChat", R"({"sessionId":")" + sid + "\",\"content\":\"a\xff\"}", 400,
       "not valid JSON"},
      {"/api/rpc/session/chat/send", R"({"sessionId":")" + sid + R"(","content":"  "})", 400, "content is empty"},
      // Any white space is no content: ideographic and no-break spaces, a form feed.
      {"/api/rpc/session/chat/send", R"({"sessionId":")" + sid + R"(","content":"\u3000\u00a0\f"})", 400,
       "content is empty"},
      {"/api/rpc/session/chat/send", R"({"sessionId":")" + sid + "\",\"content\":\"a\xff\"}", 400, "not valid JSON"},
      {"/api/rpc/session/chat/send", R"({"sessionId":")" + sid + R"(","content":"hi"})", 412, "MODEL_NOT_CONFIGURED"},
      // Unknown and malformed session ids (an unknown one's history and deletion are no mistake).
      {"/api/rpc/session/chat/send", R"({"sessionId":"ses-nope","content":"hi"})", 404, "ses-nope"},
      {"/api/rpc/session/chat/delete", R"({"sessionId":"ses-\u0000x"})", 400, "control characters"},
      {"/api/rpc/session/chat/history", R"({"sessionId":"ses-\u0000x"})", 400, "control characters"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.substr(0, 80) << " -> " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << r.body;
  }
  // The existing session is still there and can be deleted; deleting it again finds it gone.
  const std::string listed = post("/api/rpc/session/chat/list", "{}").body;
  EXPECT_NE(listed.find(sid), std::string::npos) << listed;
  EXPECT_EQ(post("/api/rpc/session/chat/delete", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(post("/api/rpc/session/chat/list", "{}").body.find(sid), std::string::npos);
  EXPECT_EQ(post("/api/rpc/session/chat/delete", R"({"sessionId":")" + sid + R"("})").body, R"({"success":true})");
}

TEST_F(FrontDoor, PrivateFilesAndQuietLogs) {
  create_session();
  call({"GET", "/api/health?content=SECRET-CHAT&access_token=SECRET-A&TOKEN=SECRET-B", {}, {}});
  // The log line is written by the daemon's log thread, a moment after the answer.
  std::string logs = all_logs(data_dir());
  for (int i = 0; i < 600 && logs.find("/api/health?") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logs = all_logs(data_dir());
  }
  ASSERT_NE(logs.find("/api/health?"), std::string::npos);
  EXPECT_EQ(logs.find("SECRET"), std::string::npos);

  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(data_dir()); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    if (e.path().filename() == "workspaces") {  // other tests put files there themselves
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    ++files;
  }
  EXPECT_GT(files, 3u);
}

TEST_F(FrontDoor, DaemonInfoTellsTheTruth) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // The three faces answer one record: the API's version, and the system it really runs on.
  for (const HttpCall& c : {HttpCall{"POST", "/velquine.v1.HostService/GetDaemonInfo", {}, "{}"},
                            HttpCall{"POST", "/api/rpc/daemon/info/get", {}, "{}"},
                            HttpCall{"GET", "/api/v1/daemon/info", {}, ""}}) {
    const auto r = call(c);
    ASSERT_EQ(r.status, 200u) << c.target << " " << r.body;
    const auto info = nlohmann::json::parse(r.body);
    EXPECT_EQ(info["daemonVersion"], "1.0.0") << c.target;
    EXPECT_EQ(info["platform"], u.sysname) << c.target;
    EXPECT_NE(info["processArchitecture"], "Arm64") << c.target << ": this is " << u.machine;
  }
}

TEST_F(FrontDoor, ListProjectFilesWalksTheTree) {
  const fs::path root = data_dir() / "workspaces" / "p1";
  for (const char* f : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "d.md"}) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  const auto r = post("/velquine.v1.HostService/ListProjectFiles", R"({"projectId":"p1"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto files = nlohmann::json::parse(r.body)["files"].get<std::vector<std::string>>();
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d.md", "sub/b.txt", "sub/deeper/c.txt"}));
}

// Slow clients: partial heads from more connections than the daemon may hold open.
TEST(FrontDoorLimits, SlowClientsAreCappedAndTimedOut) {
  ScratchDir scratch;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;  // inherited by the daemon: at most 128 connections
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  DaemonProcess daemon({{"--data-dir", (scratch / "data").string(), "--port", "0"},
                        {{"HOME", scratch.path().string()}},
                        {}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = open_and_send(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (fd >= 0) fds.push_back(fd);
  }
  // Past the cap: told at once. Within it: answered 408 once the head is late, then closed.
  std::size_t busy = 0, late = 0, closed_count = 0;
  for (int fd : fds) {
    bool closed = false;
    const auto answer = read_until_closed(fd, std::chrono::seconds(30), &closed);
    const auto status = status_of(answer);
    busy += status == 503;
    late += status == 408;
    closed_count += closed;
    ::close(fd);
  }
  EXPECT_GT(busy, 0u);
  EXPECT_GT(late, 0u);
  EXPECT_EQ(closed_count, fds.size());
  EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, {}}).status, 200u);
  daemon.wait_for_line("\x01", std::chrono::milliseconds(300));  // collect what it printed
  std::size_t accept_failures = 0;
  for (std::size_t at = 0; (at = daemon.out().find("http accept failed", at)) != std::string::npos; ++at)
    ++accept_failures;
  EXPECT_LE(accept_failures, 5u);
}

// A daemon that anyone on the network could reach refuses to start without a token.
TEST(FrontDoorLimits, NonLoopbackListenerNeedsAToken) {
  ScratchDir scratch;
  const std::string data = (scratch / "data").string();
  {
    DaemonProcess daemon({{"--data-dir", data, "--port", "0"},
                          {{"HOME", scratch.path().string()}, {"HOST", "0.0.0.0"}},
                          {}});
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_NE(daemon.err().find("refusing to listen on 0.0.0.0:"), std::string::npos) << daemon.err();
    EXPECT_NE(daemon.err().find("VELQUINE_AUTH_TOKEN"), std::string::npos) << daemon.err();
  }
  DaemonProcess daemon({{"--data-dir", data, "--port", "0"},
                        {{"HOME", scratch.path().string()}, {"HOST", "0.0.0.0"}, {"VELQUINE_AUTH_TOKEN", "t0k"}},
                        {}});
  EXPECT_NE(wait_ready_port(daemon), 0) << daemon.err();
}

// With a token set: the token on every route but health and docs, and only an explicit one
// vouches for another site's page.
TEST(FrontDoorToken, RequiredEverywhereAndNeverFromACookieAcrossSites) {
  ScratchDir scratch;
  DaemonProcess daemon({{"--data-dir", (scratch / "data").string(), "--port", "0"},
                        {{"HOME", scratch.path().string()}, {"VELQUINE_AUTH_TOKEN", "t0k"}},
                        {}});
  const auto port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  struct Route {
    const char* method;
    const char* target;
    bool open;
  };
  const Route routes[] = {
      {"GET", "/api/health", true},
      {"GET", "/health", true},
      {"GET", "/docs", true},
      {"GET", "/api/openapi.json", true},
      {"POST", "/api/rpc/session/chat/list", false},
      {"POST", "/api/rpc/mcp/server/register", false},
      {"POST", "/velquine.v1.HostService/ListSessions", false},
      {"POST", "/velquine.v1.ChatService/StreamChat", false},
      {"GET", "/api/v1/teams", false},
      {"GET", "/api/v1/sessions", false},
      {"POST", "/api/v1/sessions/compact", false},
      {"GET", "/api/v1/feedback/list", false},
      {"GET", "/api/rpc/session/chat/stream?sessionId=x&content=y", false},
  };
  for (const auto& r : routes) {
    const auto answer = http_call(port, {r.method, r.target, {}, r.method == std::string("POST") ? "{}" : ""});
    if (r.open)
      EXPECT_EQ(answer.status, 200u) << r.target;
    else
      EXPECT_EQ(answer.status, 401u) << r.target;
  }
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    unsigned status;
    const char* what;
  };
  const Case cases[] = {
      {{{"origin", "https://evil.example"}, {"cookie", "any=t0k"}}, "", 403, "cookie across sites"},
      {{{"origin", "null"}, {"cookie", "t0k"}}, "", 403, "cookie from a sandboxed page"},
      {{{"cookie", "any=t0k"}}, "", 200, "cookie from the daemon's own pages"},
      {{{"origin", "https://evil.example"}, {"authorization", "Bearer t0k"}}, "", 200, "header token across sites"},
      {{{"origin", "null"}}, "?token=t0k", 403, "query token on a POST"},
      {{{"sec-fetch-site", "cross-site"}, {"x-auth-token", "t0k"}}, "", 200, "cross-site with a header token"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_call(port, {"POST", "/velquine.v1.HostService/ListSessions" + c.query, c.headers, "{}"}).status,
              c.status)
        << c.what;
  EXPECT_EQ(http_call(port, {"GET", "/velquine.v1.HostService/ListSessions?token=t0k", {{"origin", "null"}}, ""}).status,
            200u)
      << "query token on a GET across sites";
}

}  // namespace
}  // namespace vq::test
