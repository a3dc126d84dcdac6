// HTTP/2 over cleartext with prior knowledge on the daemon's listener: the real binary with a
// real client (curl --http2-prior-knowledge) reaching every face of the API through the same
// router as HTTP/1.1, and raw frames from a hostile peer that floods, which is sent GOAWAY and
// closed while HTTP/1.1 clients go on being served and the daemon's memory stays put.
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/h2_client.hpp"
#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vq::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace vq::test::h2;

constexpr const char* kH2Token = "h2-token";

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool curl_speaks_http2() { return run_command("curl -V 2>/dev/null").find(" HTTP2") != std::string::npos; }

struct CurlAnswer {
  unsigned status = 0;
  std::string version;  // "2" for HTTP/2
  std::string headers;
  std::string body;
};

// One request with `curl --http2-prior-knowledge` (one per run: curl 7.88 loses requests on a
// reused prior-knowledge connection).
CurlAnswer curl_h2(const fs::path& dir, std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::optional<std::string>& body,
                   const std::string& extra = "") {
  const fs::path out = dir / "curl.body", head = dir / "curl.head", in = dir / "curl.in";
  std::string cmd = "curl -s --http2-prior-knowledge -X " + method + " -o " + shell_quoted(out.string()) + " -D " +
                    shell_quoted(head.string()) + " -w '%{http_code} %{http_version}' " + extra;
  for (const auto& h : headers) cmd += " -H " + shell_quoted(h);
  if (body) {
    std::ofstream(in, std::ios::binary) << *body;
    cmd += " --data-binary @" + shell_quoted(in.string());
  }
  cmd += " " + shell_quoted("http://127.0.0.1:" + std::to_string(port) + target);
  std::istringstream written(run_command(cmd));
  CurlAnswer a;
  written >> a.status >> a.version;
  a.headers = read_whole(head);
  a.body = read_whole(out);
  fs::remove(out);
  fs::remove(head);
  return a;
}

std::size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

class Http2Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", (*scratch_ / "data").string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kH2Token}, {"HOME", scratch_->path().string()}},
        {}});
    port_ = wait_ready_port(*daemon_);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override {
    ASSERT_NE(port_, 0) << daemon_->err();
    ASSERT_TRUE(curl_speaks_http2()) << "curl with HTTP2 support is needed (scripts/install-deps.sh installs it)";
  }
  static CurlAnswer h2(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                       const std::optional<std::string>& body = std::nullopt, const std::string& extra = "") {
    return curl_h2(scratch_->path(), port_, method, target, headers, body, extra);
  }

  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// The same requests over both protocols get the same status and the same body.
TEST_F(Http2Daemon, EveryFaceAnswersAsOverHttp11) {
  const std::string token = std::string("x-auth-token: ") + kH2Token;
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    unsigned status;
  };
  const Case cases[] = {
      {"Connect unary without the token", "POST", "/velquine.v1.HostService/ListSessions",
       {"content-type: application/json"}, "{}", 401},
      {"Connect unary with the token", "POST", "/velquine.v1.HostService/ListSessions",
       {"content-type: application/json", token}, "{}", 200},
      {"RPC with the token", "POST", "/api/rpc/session/chat/list", {token}, "{}", 200},
      {"unknown path", "GET", "/api/nothing-here", {token}, std::nullopt, 404},
      {"the API document, one body every answer shares", "GET", "/api/openapi.json", {}, std::nullopt, 200},
      {"state change by GET", "GET", "/api/rpc/session/chat/delete", {token}, std::nullopt, 405},
      {"page of another site", "GET", "/api/health", {"origin: https://evil.example"}, std::nullopt, 403},
      {"Host that is not loopback", "GET", "/api/health", {"host: evil.example"}, std::nullopt, 403},
      {"body over the RPC limit", "POST", "/api/rpc/session/chat/list", {token}, std::string(16'777'217, ' '), 413},
      {"body over the limit without the token", "POST", "/velquine.v1.HostService/ListSessions",
       {"content-type: application/json"}, std::string(2'097'153, ' '), 413},
  };
  for (const auto& c : cases) {
    const CurlAnswer two = h2(c.method, c.target, c.headers, c.body);
    HttpCall call{c.method, c.target, {}, c.body.value_or("")};
    for (const auto& h : c.headers) {
      const auto colon = h.find(": ");
      call.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    }
    const HttpAnswer one = http_call(port_, call);
    EXPECT_EQ(two.version, "2") << c.what;
    EXPECT_EQ(two.status, c.status) << c.what << ": " << two.body;
    EXPECT_EQ(one.status, c.status) << c.what << ": " << one.body;
    EXPECT_EQ(two.body, one.body) << c.what;
  }

  const CurlAnswer health = h2("GET", "/api/health", {});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.version, "2");
  EXPECT_THAT(health.body, HasSubstr(R"("status":"ok")"));
  const CurlAnswer head = h2("HEAD", "/api/health", {});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_THAT(head.headers, HasSubstr("content-length: " + std::to_string(health.body.size())));
  const CurlAnswer document_head = h2("HEAD", "/api/openapi.json", {});
  EXPECT_EQ(document_head.body, "");
  EXPECT_THAT(document_head.headers,
              HasSubstr("content-length: " + std::to_string(http_call(port_, {"GET", "/api/openapi.json", {}, ""}).body.size())));

  // Nothing the refused requests asked for happened.
  EXPECT_EQ(h2("POST", "/api/rpc/session/chat/list", {token}, "{}").body, "[]");
}

TEST_F(Http2Daemon, ConnectStreamsFlowAsProduced) {
  const std::vector<std::string> headers = {"content-type: application/json",
                                            std::string("x-auth-token: ") + kH2Token};
  const CurlAnswer once = h2("POST", "/velquine.v1.HostService/StreamEvents", headers, R"({"once":true})");
  ASSERT_EQ(once.status, 200u) << once.body;
  EXPECT_THAT(once.headers, HasSubstr("content-type: application/connect+json"));
  ASSERT_GT(once.body.size(), 12u);
  EXPECT_EQ(once.body[0], '\0');  // a message frame, then the end frame
  const std::size_t n = (std::size_t(std::uint8_t(once.body[1])) << 24) |
                        (std::size_t(std::uint8_t(once.body[2])) << 16) |
                        (std::size_t(std::uint8_t(once.body[3])) << 8) | std::size_t(std::uint8_t(once.body[4]));
  ASSERT_EQ(once.body.size(), 5 + n + 7);
  EXPECT_THAT(once.body.substr(5, n), HasSubstr(R"("eventType":"connected")"));
  EXPECT_EQ(once.body.substr(5 + n), std::string("\x02\x00\x00\x00\x02{}", 7));

  // An endless stream: its greeting arrives while the stream stays open.
  const CurlAnswer endless = h2("POST", "/velquine.v1.HostService/StreamEvents", headers, "{}", "--max-time 2");
  EXPECT_THAT(endless.body, HasSubstr(R"("eventType":"connected")"));

  EXPECT_EQ(h2("POST", "/velquine.v1.HostService/StreamEvents", {"content-type: application/json"}, "{}").status,
            401u);
}

// An upload is read as its DATA frames arrive (the streamed route's reader grants window as it
// reads), up to the route's own limit; past it nothing is stored.
TEST_F(Http2Daemon, UploadsStreamWithinTheirLimit) {
  const std::string auth = std::string("authorization: Bearer ") + kH2Token;
  const std::string content(5 * 1024 * 1024 + 3, 'q');
  const std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n\r\n" +
                           content + "\r\n--xyz--\r\n";
  const CurlAnswer stored =
      h2("POST", "/api/attachments/upload", {auth, "content-type: multipart/form-data; boundary=xyz"}, form);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  const auto record = nlohmann::json::parse(stored.body);
  EXPECT_EQ(record["size"], content.size());
  const fs::path attachments = scratch_->path() / "data" / "attachments";
  EXPECT_EQ(read_whole(attachments / record["id"].get<std::string>()), content);

  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(attachments)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  const CurlAnswer refused = h2("POST", "/api/attachments/upload", {auth}, std::string(16 * 1024 * 1024 + 1, 'w'));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "request body is larger than 16777216 bytes");
  EXPECT_EQ(listing(), before);
}

// Buffered bodies on one connection never hold each other up: twelve 4 MiB bodies (three times
// what the connection may buffer at once) all arrive whole and are answered.
TEST_F(Http2Daemon, ParallelBufferedBodiesOnOneConnectionAllArrive) {
  const std::string body = R"({"pad":")" + std::string(4 << 20, 'p') + R"("})";
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-auth-token", kH2Token}, {"content-type", "application/json"}, {"content-length", std::to_string(body.size())}};
  const HttpAnswer one = http_call(port_, {"POST", "/api/v1/sessions/compact", {headers[0], headers[1]}, body});
  ASSERT_EQ(one.status, 400u);
  ASSERT_THAT(one.body, HasSubstr("sessionId is required"));  // read whole, then refused

  h2::Client client(port_);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 12; ++i) client.submit({"POST", "/api/v1/sessions/compact", headers, body});
  EXPECT_TRUE(client.run([&] { return client.all_closed(); }, 60s)) << client.body_bytes_sent() << " bytes sent";
  for (const auto& [id, order] : client.stream_ids()) {
    EXPECT_EQ(client.result(id).status, std::to_string(one.status)) << "request " << order;
    EXPECT_EQ(client.result(id).body, one.body) << "request " << order;
  }
}

// A daemon whose memory a test measures: the sanitizer's quarantine of freed memory is not the
// daemon's, so it is kept small.
DaemonProcess::Options measured_daemon(const ScratchDir& dir) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"--data-dir", (dir.path() / "data").string(), "--host", "127.0.0.1", "--port", "0"},
          {{"HOME", dir.path().string()}, {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}},
          {}};
}

// Unfinished bodies from many streams: what the server buffers stays within its budget and the
// streams' first windows, and every stream is answered 408 by the body's pace (10 s without a
// byte while the peer has window), also those the server kept waiting for window meanwhile.
TEST(Http2Bodies, UnfinishedBodiesAreCutByThePaceAndHeldWithinTheBudget) {
  ScratchDir dir;
  DaemonProcess daemon(measured_daemon(dir));
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  constexpr int kConnections = 10, kStreams = 100;
  // A route that needs the token (the daemon has none set): webhook bodies, which need none,
  // have a smaller budget of their own (BodiesAnyoneMaySendAreHeldWithinTheirOwnBudget).
  constexpr std::size_t kLimit = 262'144;
  const std::string part(kLimit - 1, 'w');
  const std::size_t rss_before = rss_kib(daemon.pid());
  std::vector<std::unique_ptr<h2::Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<h2::Client>(port));
    ASSERT_TRUE(clients.back()->connected());
    for (int i = 0; i < kStreams; ++i)
      clients.back()->submit({"POST",
                              "/api/v1/sessions/compact",
                              {{"content-type", "application/json"}, {"content-length", std::to_string(kLimit)}},
                              part,
                              false});
  }
  const auto answered = [&] {
    for (auto& c : clients)
      for (const auto& [id, order] : c->stream_ids())
        if (c->result(id).status.empty()) return false;
    return true;
  };
  std::size_t rss_peak = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // the body time-out is 120 s
  while (!answered() && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : clients) c->pump(1ms);
    rss_peak = std::max(rss_peak, rss_kib(daemon.pid()));
  }
  std::size_t answered_408 = 0;
  for (auto& c : clients)
    for (const auto& [id, order] : c->stream_ids()) answered_408 += c->result(id).status == "408";
  EXPECT_EQ(answered_408, std::size_t(kConnections * kStreams));
  // The budget (16 MiB) and one first window (64 KiB) per stream on each connection; a
  // sanitised build also maps shadow memory for what it holds.
  std::size_t bound_kib = kConnections * (16 * 1024 + kStreams * 64);
#if defined(__SANITIZE_ADDRESS__)
  bound_kib += bound_kib / 8;
#endif
  EXPECT_LT(rss_peak, rss_before + bound_kib + 16 * 1024);
  EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, ""}).status, 200u);
}

// The first bytes decide: the preface after an HTTP/1.1 request is still refused, and an
// upgrade to h2c is not taken (it stays HTTP/1.1).
TEST_F(Http2Daemon, OnlyAConnectionThatOpensWithThePrefaceIsHttp2) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string after = raw_exchange(port_, health + "\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(status_of(after), 200u);
  EXPECT_THAT(after, HasSubstr("HTTP/1.1 505"));
  const std::string upgrade = raw_exchange(
      port_, health + "Connection: Upgrade, HTTP2-Settings, close\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n");
  EXPECT_EQ(status_of(upgrade), 200u) << upgrade;
}

// ---- raw frames

// A header block split into HEADERS and CONTINUATION frames of at most 16 KiB.
std::string header_frames(std::uint32_t stream, std::uint8_t flags, const std::string& block) {
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += 16'384) {
    const bool first = at == 0, last = at + 16'384 >= block.size();
    out += frame(first ? kHeaders : kContinuation, (first ? flags : 0) | (last ? kEndHeaders : 0), stream,
                 block.substr(at, 16'384));
  }
  return out;
}

// A header list over 64 KiB is answered 431 as on HTTP/1.1 (curl, like other clients built on
// nghttp2, will not even send one) and the connection ends after the answer, as on HTTP/1.1:
// decoding stops at the limit, so a block of a few bytes per field that refer to one large entry
// of the header table (a "bomb") costs no more than 64 KiB of fields. HTTP/1.1 clients are
// served meanwhile, and the streams sent after it are left unprocessed (GOAWAY names stream 1).
TEST_F(Http2Daemon, HeaderListOver64KiBIsAnswered431AndEndsTheConnection) {
  std::string literal = request_block("GET", "/api/health");
  for (int i = 0; i < 10; ++i) literal += hpack_field("x-big-" + std::to_string(i), std::string(7'000, 'a'));
  const std::string bomb =
      request_block("GET", "/api/health") + hpack_indexed("x-bomb", std::string(4'000, 'b')) + std::string(16'000, kHpackNewest);
  struct Case {
    const char* what;
    std::string block;
  };
  const Case cases[] = {{"literal fields", literal}, {"references to one table entry", bomb}};
  for (const auto& c : cases) {
    std::string bytes = kPreface + frame(kSettings, 0, 0, "") + header_frames(1, kEndStream, c.block);
    for (std::uint32_t id = 3; id < 3 + 2 * 8; id += 2) bytes += header_frames(id, kEndStream, bomb);
    const int fd = open_and_send(port_, bytes);
    ASSERT_GE(fd, 0) << c.what;
    EXPECT_EQ(http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u) << c.what;
    bool closed = false;
    const auto frames = parse_frames(read_until_closed(fd, 10s, &closed));
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "431"}})) << c.what;
    EXPECT_EQ(goaway_code(frames), std::optional<std::uint32_t>(kEnhanceYourCalm)) << c.what;
  }
  EXPECT_EQ(h2("GET", "/api/health", {}).status, 200u);
}

// A peer that leaves answers unread (its receive window shut) may have only so many bytes of
// them waiting: past 2 MiB a new stream is refused (REFUSED_STREAM, so a client may send it
// again) until the peer reads, then streams are taken again.
TEST_F(Http2Daemon, AnswersLeftUnreadStopNewStreamsUntilThePeerReads) {
  const std::size_t each = http_call(port_, {"GET", "/api/openapi.json", {}, ""}).body.size();
  ASSERT_GT(each, 0u);
  const std::uint32_t held = static_cast<std::uint32_t>((2u << 20) / each + 1);  // just past the cap
  ASSERT_LT(held + 3, 100u) << "the answer is too small to fill the cap below the stream limit";
  std::string bytes = kPreface + frame(kSettings, 0, 0, settings({{4, 0}}));
  for (std::uint32_t i = 0; i < held; ++i)
    bytes += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("GET", "/api/openapi.json"));
  const int fd = open_and_send(port_, bytes);
  ASSERT_GE(fd, 0);
  std::string got;
  const auto heads = [&] { return answer_statuses(parse_frames(got)).size(); };
  for (int i = 0; i < 50 && heads() < held; ++i) got += read_until_closed(fd, 100ms);
  ASSERT_EQ(heads(), held);

  // Unread answers past the cap: the next streams are refused and nothing of them is answered.
  std::string more;
  for (std::uint32_t i = held; i < held + 3; ++i)
    more += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("GET", "/api/health"));
  ASSERT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
  got += read_until_closed(fd, 1s);
  auto frames = parse_frames(got);
  for (std::uint32_t i = held; i < held + 3; ++i) {
    EXPECT_EQ(resets(frames)[2 * i + 1], kRefusedStream) << "stream " << 2 * i + 1;
    EXPECT_EQ(answer_statuses(frames).count(2 * i + 1), 0u);
  }
  EXPECT_FALSE(has_frame(frames, kData));

  // Once the peer reads, a new stream is answered.
  const std::string reads = frame(kSettings, 0, 0, settings({{4, 1 << 24}})) +
                            frame(kWindowUpdate, 0, 0, window_increment(1u << 30));
  ASSERT_EQ(::send(fd, reads.data(), reads.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reads.size()));
  const auto all_read = [&] {
    const auto f = parse_frames(got);
    for (std::uint32_t i = 0; i < held; ++i)
      if (!answer_ended(f, 2 * i + 1)) return false;
    return true;
  };
  for (int i = 0; i < 100 && !all_read(); ++i) got += read_until_closed(fd, 100ms);
  ASSERT_TRUE(all_read());
  const std::uint32_t next = 2 * (held + 3) + 1;
  const std::string again = frame(kHeaders, kEndHeaders | kEndStream, next, request_block("GET", "/api/health"));
  ASSERT_EQ(::send(fd, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
  for (int i = 0; i < 50 && !answer_ended(parse_frames(got), next); ++i) got += read_until_closed(fd, 100ms);
  ::close(fd);
  frames = parse_frames(got);
  EXPECT_EQ(answer_statuses(frames)[next], "200");
  EXPECT_FALSE(goaway_code(frames));
}

// Bursts of streams whose answers the peers leave unread (receive windows shut), 100 streams
// each on 100 connections, all sent before any answer exists: each connection holds answers up
// to the cap and refuses the rest (REFUSED_STREAM, nothing of them run), memory grows by no
// more than the caps beyond what the same bursts of tiny answers cost, and HTTP/1.1 is served
// meanwhile. Once a peer reads, its held answers arrive whole.
TEST(Http2Answers, BurstsOfUnreadAnswersStayWithinTheCap) {
  ScratchDir dir;
  DaemonProcess daemon(measured_daemon(dir));
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const std::size_t each = http_call(port, {"GET", "/api/openapi.json", {}, ""}).body.size();
  ASSERT_GT(each, 0u);
  constexpr std::size_t kCap = 2 << 20;
  constexpr int kConnections = 100;
  constexpr std::uint32_t kStreams = 100;
  const std::size_t most_held = kCap / each + 1;
  ASSERT_LT(most_held, kStreams) << "the answer is too small to fill the cap within the stream limit";

  // Sends the bursts, reads until every stream is answered (its head; the body waits for
  // window) or refused, and gives back the connections, what each received and the peak VmRSS.
  struct Burst {
    std::vector<int> fds;
    std::vector<std::string> got;
    std::size_t rss_peak = 0;
  };
  const auto burst = [&](const std::string& target) {
    std::string bytes = kPreface + frame(kSettings, 0, 0, settings({{4, 0}}));
    for (std::uint32_t i = 0; i < kStreams; ++i)
      bytes += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("GET", target));
    Burst b;
    for (int c = 0; c < kConnections; ++c) {
      b.fds.push_back(open_and_send(port, bytes));
      EXPECT_GE(b.fds.back(), 0);
    }
    EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, ""}).status, 200u) << target;
    b.got.resize(kConnections);
    const auto settled = [&](int c) {
      const auto frames = parse_frames(b.got[c]);
      return answer_statuses(frames).size() + resets(frames).size() >= kStreams;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;  // held answers are cut at 20 s
    for (int c = 0; c < kConnections && std::chrono::steady_clock::now() < deadline;) {
      b.got[c] += read_until_closed(b.fds[c], 10ms);
      b.rss_peak = std::max(b.rss_peak, rss_kib(daemon.pid()));
      if (settled(c)) ++c;
    }
    for (int c = 0; c < kConnections; ++c) b.got[c] += read_until_closed(b.fds[c], 1ms);
    b.rss_peak = std::max(b.rss_peak, rss_kib(daemon.pid()));
    return b;
  };

  // What the bursts cost with answers of a few bytes.
  const std::size_t rss_before = rss_kib(daemon.pid());
  Burst tiny = burst("/api/health");
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(answer_statuses(parse_frames(tiny.got[c])).size(), kStreams) << "connection " << c;
    ::close(tiny.fds[c]);
  }

  Burst large = burst("/api/openapi.json");
  EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, ""}).status, 200u);
  std::vector<std::vector<std::uint32_t>> held(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    const auto frames = parse_frames(large.got[c]);
    const auto statuses = answer_statuses(frames);
    const auto refused = resets(frames);
    ASSERT_EQ(statuses.size() + refused.size(), kStreams) << "connection " << c;
    EXPECT_LE(statuses.size(), most_held) << "connection " << c;
    for (const auto& [id, code] : refused) EXPECT_EQ(code, kRefusedStream) << "connection " << c << " stream " << id;
    for (const auto& [id, status] : statuses) {
      EXPECT_EQ(status, "200");
      held[c].push_back(id);
    }
    EXPECT_FALSE(has_frame(frames, kData));
  }
  // The caps beyond what the tiny bursts cost; a sanitised build rounds each answer up to a size
  // class of its allocator (a 25 KiB answer takes 32) and maps shadow memory for it.
  std::size_t bound_kib = kConnections * (kCap / 1024);
#if defined(__SANITIZE_ADDRESS__)
  bound_kib += bound_kib / 2;
#endif
  const std::size_t tiny_growth = tiny.rss_peak - std::min(tiny.rss_peak, rss_before);
  EXPECT_LT(large.rss_peak, rss_before + tiny_growth + bound_kib + 32 * 1024) << "tiny bursts grew " << tiny_growth << " KiB";

  // Once each peer reads, its held answers arrive whole.
  const std::string reads =
      frame(kSettings, 0, 0, settings({{4, 1 << 24}})) + frame(kWindowUpdate, 0, 0, window_increment(1u << 30));
  for (int c = 0; c < kConnections; ++c) {
    const int fd = large.fds[c];
    ASSERT_EQ(::send(fd, reads.data(), reads.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reads.size()));
    std::map<std::uint32_t, std::size_t> bytes;
    std::size_t ended = 0;
    std::string pending;
    for (int i = 0; i < 100 && ended < held[c].size(); ++i) {
      pending += read_until_closed(fd, 50ms);
      std::size_t taken = 0;
      for (const Frame& f : parse_frames(pending)) {
        taken += 9 + f.payload.size();
        if (f.type != kData) continue;
        bytes[f.stream] += f.payload.size();
        ended += (f.flags & kEndStream) != 0;
      }
      pending.erase(0, taken);
    }
    EXPECT_EQ(ended, held[c].size()) << "connection " << c;
    for (const std::uint32_t id : held[c]) EXPECT_EQ(bytes[id], each) << "connection " << c << " stream " << id;
    ::close(fd);
  }
  EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, ""}).status, 200u);
}

// MAX_CONCURRENT_STREAMS is advertised (100) and held: more streams open at once are refused
// while those taken stay open, HTTP/1.1 clients are served meanwhile, and what the peer still
// sends on a refused stream is ignored.
TEST_F(Http2Daemon, StreamsPastTheAdvertisedLimitAreRefused) {
  std::string bytes = kPreface + frame(kSettings, 0, 0, "");
  for (std::uint32_t i = 0; i < 110; ++i)
    bytes += frame(kHeaders, kEndHeaders, 2 * i + 1,
                   request_block("POST", "/api/v1/webhooks/held") + hpack_field("content-length", "10"));
  const int fd = open_and_send(port_, bytes);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u);
  std::string got = read_until_closed(fd, 1s);
  auto frames = parse_frames(got);
  EXPECT_EQ(setting(frames, 3), std::optional<std::uint32_t>(100));
  std::map<std::uint32_t, std::uint32_t> refused;
  for (std::uint32_t i = 100; i < 110; ++i) refused[2 * i + 1] = kRefusedStream;
  EXPECT_EQ(resets(frames), refused);
  EXPECT_TRUE(answer_statuses(frames).empty());

  const std::string after = frame(kData, kEndStream, 201, "0123456789") + frame(kPing, 0, 0, "12345678");
  ASSERT_EQ(::send(fd, after.data(), after.size(), MSG_NOSIGNAL), static_cast<ssize_t>(after.size()));
  got += read_until_closed(fd, 1s);
  ::close(fd);
  frames = parse_frames(got);
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kPing && f.flags == 1; }));
  EXPECT_FALSE(goaway_code(frames));
}

// Reads what arrives on `fd` until `done` holds for the frames read so far, the peer closes or
// `limit` passes; returns the frames.
std::vector<Frame> read_frames_until(int fd, const std::function<bool(const std::vector<Frame>&)>& done,
                                     std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool closed = false;
    got += read_until_closed(fd, 200ms, &closed);
    auto frames = parse_frames(got);
    if (done(frames) || closed || std::chrono::steady_clock::now() >= deadline) return frames;
  }
}

// The limit holds after the settings exchange as before it: the engine alone would end the
// whole connection (PROTOCOL_ERROR) once the peer has acknowledged the limit, where each stream
// past it is to be refused alone and the others served.
TEST_F(Http2Daemon, StreamsPastTheLimitAfterTheSettingsExchangeAreRefusedAlone) {
  const int fd = open_and_send(port_, kPreface + frame(kSettings, 0, 0, ""));
  ASSERT_GE(fd, 0);
  const auto greeting = read_frames_until(fd, [](const auto& f) { return setting(f, 3).has_value(); }, 10s);
  EXPECT_EQ(setting(greeting, 3), std::optional<std::uint32_t>(100));
  std::string bytes = frame(kSettings, 1, 0, "");  // acknowledged: the limit is in force
  for (std::uint32_t i = 0; i < 110; ++i)
    bytes += frame(kHeaders, kEndHeaders, 2 * i + 1,
                   request_block("POST", "/api/rpc/session/chat/list") + hpack_field("x-auth-token", kH2Token) +
                       hpack_field("content-length", "2"));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  auto frames = read_frames_until(fd, [](const auto& f) { return resets(f).size() >= 10 || goaway_code(f); }, 10s);
  std::map<std::uint32_t, std::uint32_t> refused;
  for (std::uint32_t i = 100; i < 110; ++i) refused[2 * i + 1] = kRefusedStream;
  EXPECT_EQ(resets(frames), refused);
  EXPECT_FALSE(goaway_code(frames));
  // The streams taken are served.
  std::string bodies;
  for (std::uint32_t i = 0; i < 100; ++i) bodies += frame(kData, kEndStream, 2 * i + 1, "{}");
  ASSERT_EQ(::send(fd, bodies.data(), bodies.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bodies.size()));
  frames = read_frames_until(fd, [](const auto& f) { return answer_statuses(f).size() >= 100 || goaway_code(f); }, 60s);
  ::close(fd);
  std::map<std::uint32_t, std::string> served;
  for (std::uint32_t i = 0; i < 100; ++i) served[2 * i + 1] = "200";
  EXPECT_EQ(answer_statuses(frames), served);
  EXPECT_FALSE(goaway_code(frames));
}

// One header field longer than the HTTP/2 engine's decoder takes (64 KiB) is answered like any
// header list past the limit (431, 414 for the URL) and the connection then ends, instead of
// the decoder ending it with COMPRESSION_ERROR and no answer.
TEST_F(Http2Daemon, OneHeaderFieldPastTheDecoderLimitIsAnswered) {
  const std::string pseudo = hpack_field(":method", "GET") + hpack_field(":scheme", "http") + hpack_field(":authority", "127.0.0.1");
  struct Case {
    const char* what;
    std::string block;
    std::uint8_t flags;  // of the HEADERS frame: padded (8), with a priority (0x20)
    std::string status;
  };
  const Case cases[] = {
      {"a 70 KiB field", request_block("GET", "/api/health") + hpack_field("x-big", std::string(70 << 10, 'a')), 0, "431"},
      {"a 1 MiB field", request_block("GET", "/api/health") + hpack_field("x-big", std::string(1 << 20, 'a')), 0, "431"},
      {"a 70 KiB field in a padded frame", request_block("GET", "/api/health") + hpack_field("x-big", std::string(70 << 10, 'a')),
       0x08, "431"},
      {"a 70 KiB URL", pseudo + hpack_field(":path", "/api/health?q=" + std::string(70 << 10, 'p')), 0, "414"},
      {"a 70 KiB URL, its name from the table", pseudo + std::string("\x04\x7f\xf1\xa1\x04", 5) + std::string(70'000, 'p'),
       0x20, "414"},
  };
  for (const auto& c : cases) {
    std::string prefix, padding;
    if (c.flags & 0x08) {
      prefix = std::string(1, '\x20');
      padding = std::string(0x20, '\0');
    }
    if (c.flags & 0x20) prefix += priority_spec(0, 15);
    std::string bytes = kPreface + frame(kSettings, 0, 0, "");
    bytes += frame(kHeaders, kEndStream | c.flags, 1, prefix + c.block.substr(0, 16'000) + padding);
    for (std::size_t at = 16'000; at < c.block.size(); at += 16'384)
      bytes += frame(kContinuation, at + 16'384 >= c.block.size() ? kEndHeaders : 0, 1, c.block.substr(at, 16'384));
    const int fd = open_and_send(port_, bytes);
    ASSERT_GE(fd, 0) << c.what;
    bool closed = false;
    const auto frames = parse_frames(read_until_closed(fd, 10s, &closed));
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, c.status}})) << c.what;
    EXPECT_EQ(goaway_code(frames), std::optional<std::uint32_t>(kEnhanceYourCalm)) << c.what;
  }
  EXPECT_EQ(h2("GET", "/api/health", {}).status, 200u);
}

// Bodies of routes that need no token (webhooks) have a budget of their own, 1 MiB on an
// HTTP/2 connection and 16 MiB across the daemon (HTTP/1.1 included), reserved whole (the
// declared length): streams past it are refused (REFUSED_STREAM: nothing of them ran), HTTP/1.1
// posts answered 503, while an upload with the token on another connection is read whole and
// answered. The budget comes back when they are gone.
TEST_F(Http2Daemon, BodiesAnyoneMaySendAreHeldWithinTheirOwnBudget) {
  constexpr std::size_t kDeclared = 262'143;  // four fit in 1 MiB, sixty-four in 16 MiB
  const HttpCall post_h1{"POST", "/api/v1/webhooks/budget-h1", {{"content-type", "application/json"}}, std::string(1000, ' ')};
  const unsigned ordinary = http_call(port_, post_h1).status;
  ASSERT_NE(ordinary, 503u);
  const auto open_bodies = [&](h2::Client& c, int n) {
    for (int i = 0; i < n; ++i)
      c.submit({"POST",
                "/api/v1/webhooks/budget-" + std::to_string(i),
                {{"content-type", "application/json"}, {"content-length", std::to_string(kDeclared)}},
                "{",
                false});
  };
  std::vector<std::unique_ptr<h2::Client>> clients;
  const auto count = [&](std::size_t first, auto pred) {
    std::size_t n = 0;
    for (std::size_t k = first; k < clients.size(); ++k)
      for (const auto& [id, order] : clients[k]->stream_ids()) n += pred(clients[k]->result(id));
    return n;
  };
  const auto refused = [](const StreamResult& r) { return r.closed && r.close_code == kRefusedStream; };
  const auto waiting = [](const StreamResult& r) { return !r.closed && r.status.empty(); };
  const auto pump_until = [&](std::size_t first, std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 8s;  // before the taken ones' 10 s pace
    while (count(first, refused) < want && std::chrono::steady_clock::now() < deadline)
      for (auto& c : clients) c->pump(1ms);
    for (int i = 0; i < 20; ++i)  // nothing more is refused
      for (auto& c : clients) c->pump(1ms);
  };

  // One connection: four bodies are taken, six refused.
  clients.push_back(std::make_unique<h2::Client>(port_));
  ASSERT_TRUE(clients.back()->connected());
  open_bodies(*clients.back(), 10);
  pump_until(0, 6);
  EXPECT_EQ(count(0, refused), 6u);
  EXPECT_EQ(count(0, waiting), 4u);

  // Nineteen more connections of four: sixty more are taken across the daemon, sixteen refused.
  for (int k = 0; k < 19; ++k) {
    clients.push_back(std::make_unique<h2::Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
    open_bodies(*clients.back(), 4);
  }
  pump_until(1, 16);
  EXPECT_EQ(count(1, refused), 16u);
  EXPECT_EQ(count(1, waiting), 60u);
  EXPECT_EQ(http_call(port_, post_h1).status, 503u);

  // An upload with the token on a connection of its own goes through whole meanwhile.
  const std::string body = R"({"pad":")" + std::string(2 << 20, 'p') + R"("})";
  h2::Client upload(port_);
  ASSERT_TRUE(upload.connected());
  const auto id = upload.submit({"POST",
                                 "/api/v1/sessions/compact",
                                 {{"x-auth-token", kH2Token}, {"content-type", "application/json"},
                                  {"content-length", std::to_string(body.size())}},
                                 body});
  EXPECT_TRUE(upload.run([&] { return upload.all_closed(); }, 30s));
  EXPECT_EQ(upload.result(id).status, "400");
  EXPECT_THAT(upload.result(id).body, HasSubstr("sessionId is required"));  // read whole, then refused

  // Their connections gone, such bodies are taken again.
  clients.clear();
  bool taken = false;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    clients.push_back(std::make_unique<h2::Client>(port_));
    open_bodies(*clients.back(), 4);
    for (int i = 0; i < 50; ++i) clients.back()->pump(2ms);
    taken = count(clients.size() - 1, refused) == 0;
    clients.pop_back();
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(http_call(port_, post_h1).status, ordinary);
}

// Frames the protocol forbids on streams that are gone or never were, each answered with the
// error it asks for: the connection ends with GOAWAY and that code (the engine itself keeps no
// closed streams and ignores priorities, so these are the server's own checks).
TEST_F(Http2Daemon, FramesOnStreamsThatAreGoneEndTheConnection) {
  const std::string post = request_block("POST", "/api/rpc/session/chat/list");
  const std::string get = request_block("GET", "/api/health");
  struct Case {
    const char* what;
    std::string first;  // sent, then the answer of stream 1 is awaited when `then` is set
    std::string then;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"DATA after the peer reset the stream",
       frame(kHeaders, kEndHeaders, 1, post) + frame(kRst, 0, 1, error_code(8)) + frame(kData, kEndStream, 1, "{}"), "",
       kStreamClosed},
      {"HEADERS after the peer reset the stream",
       frame(kHeaders, kEndHeaders, 1, post) + frame(kRst, 0, 1, error_code(8)) +
           frame(kHeaders, kEndHeaders | kEndStream, 1, get),
       "", kStreamClosed},
      {"DATA on a stream both sides ended", frame(kHeaders, kEndHeaders | kEndStream, 1, get),
       frame(kData, kEndStream, 1, "{}"), kStreamClosed},
      {"HEADERS on a stream both sides ended", frame(kHeaders, kEndHeaders | kEndStream, 1, get),
       frame(kHeaders, kEndHeaders | kEndStream, 1, get), kStreamClosed},
      {"a stream id lower than one opened",
       frame(kHeaders, kEndHeaders | kEndStream, 5, get) + frame(kHeaders, kEndHeaders | kEndStream, 3, get), "",
       kProtocolError},
      {"PRIORITY on stream 0", frame(kPriority, 0, 0, priority_spec(1, 16)), "", kProtocolError},
      {"PRIORITY of a stream on itself", frame(kPriority, 0, 1, priority_spec(1, 16)), "", kProtocolError},
  };
  for (const auto& c : cases) {
    const int fd = open_and_send(port_, kPreface + frame(kSettings, 0, 0, "") + c.first);
    ASSERT_GE(fd, 0) << c.what;
    std::string got;
    if (!c.then.empty()) {
      for (int i = 0; i < 50 && !answer_ended(parse_frames(got), 1); ++i) got += read_until_closed(fd, 100ms);
      ASSERT_TRUE(answer_ended(parse_frames(got), 1)) << c.what;
      ::send(fd, c.then.data(), c.then.size(), MSG_NOSIGNAL);
    }
    bool closed = false;
    got += read_until_closed(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(goaway_code(parse_frames(got)), std::optional<std::uint32_t>(c.code)) << c.what;
  }

  // On an open stream a dependency on itself resets that stream alone.
  const int fd = open_and_send(port_, kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, post) +
                                          frame(kPriority, 0, 1, priority_spec(1, 16)) + frame(kPing, 0, 0, "12345678"));
  ASSERT_GE(fd, 0);
  const auto frames = parse_frames(read_until_closed(fd, 1s));
  ::close(fd);
  EXPECT_EQ(resets(frames), (std::map<std::uint32_t, std::uint32_t>{{1, kProtocolError}}));
  EXPECT_FALSE(goaway_code(frames));
}

// Sends the floods a hostile peer tries; each connection is told GOAWAY and closed, HTTP/1.1
// clients are answered meanwhile and the daemon's memory does not follow the flood.
TEST_F(Http2Daemon, FloodingPeersGetGoawayAndAreClosed) {
  const std::string hello = kPreface + frame(kSettings, 0, 0, "");
  auto repeat = [](const std::string& unit, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += unit;
    return all;
  };
  std::string rapid_reset;
  for (std::uint32_t id = 1; id < 2 * 5000; id += 2)
    rapid_reset += frame(kHeaders, kEndHeaders | kEndStream, id, request_block("GET", "/api/health")) +
                   frame(kRst, 0, id, std::string("\0\0\0\x08", 4));
  std::string continuation = frame(kHeaders, kEndStream, 1, request_block("GET", "/api/health"));
  for (int i = 0; i < 200; ++i) continuation += frame(kContinuation, 0, 1, hpack_field("x-filler", std::string(4000, 'a')));
  std::string empty_data = frame(kHeaders, kEndHeaders, 1, request_block("POST", "/api/rpc/session/chat/list"));
  empty_data += repeat(frame(kData, 0, 1, ""), 5000);
  std::string priorities;
  for (std::uint32_t i = 0; i < 5000; ++i) priorities += frame(kPriority, 0, 2 * i + 1, std::string("\0\0\0\0\x10", 5));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"rapid reset", rapid_reset},
      {"CONTINUATION flood", continuation},
      {"PING flood", repeat(frame(kPing, 0, 0, std::string(8, 'p')), 5000)},
      {"SETTINGS flood", repeat(frame(kSettings, 0, 0, settings({{3, 100}})), 5000)},
      {"empty DATA flood", empty_data},
      {"PRIORITY flood", priorities},
  };
  const std::size_t rss_before = rss_kib(daemon_->pid());
  for (const auto& c : cases) {
    const int fd = open_and_send(port_, hello + c.bytes);
    ASSERT_GE(fd, 0) << c.what;
    EXPECT_EQ(http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u) << c.what;
    bool closed = false;
    const std::string got = read_until_closed(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_TRUE(has_frame(parse_frames(got), kGoaway)) << c.what;
  }
  // A sanitised build keeps freed memory in quarantine for a while: the bound is loose, yet far
  // below what the floods would cost if the daemon kept them.
  EXPECT_LT(rss_kib(daemon_->pid()), rss_before + 96 * 1024);
  EXPECT_EQ(h2("GET", "/api/health", {}).status, 200u);
}

// A peer that keeps its receive window shut on a pending answer holds it only for a while.
TEST_F(Http2Daemon, ShutReceiveWindowEndsTheConnection) {
  const std::string bytes = kPreface + frame(kSettings, 0, 0, settings({{4, 0}})) +
                            frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/api/health"));
  const int fd = open_and_send(port_, bytes);
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  const std::string got = read_until_closed(fd, 40s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 35s);
  const auto frames = parse_frames(got);
  const auto count = [&](std::uint8_t type) {
    return std::count_if(frames.begin(), frames.end(), [type](const Frame& f) { return f.type == type; });
  };
  EXPECT_EQ(count(kHeaders), 1);  // the answer's head, never its body
  EXPECT_EQ(count(kData), 0);
  EXPECT_TRUE(has_frame(frames, kGoaway));
}

// An HTTP/2 connection that opens no stream holds a connection slot only as long as an HTTP/1.1
// connection that sends no head (10 s), not the idle time of one that has served (60 s), so a
// client that fills the daemon's connections with them shuts others out only that long; the
// daemon says in its log why the others got 503.
TEST(Http2Idle, ConnectionsThatOpenNoStreamAreClosedAndTheCapIsLogged) {
  ScratchDir dir;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;  // inherited by the daemon: at most 128 connections
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  DaemonProcess daemon({{"--data-dir", (dir.path() / "data").string(), "--host", "127.0.0.1", "--port", "0"},
                        {{"HOME", dir.path().string()}},
                        {}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  std::vector<int> fds;
  for (int i = 0; i < 140; ++i) {
    const int fd = open_and_send(port, kPreface + frame(kSettings, 0, 0, ""));
    if (fd >= 0) fds.push_back(fd);
  }
  const auto opened = std::chrono::steady_clock::now();
  std::size_t refused = 0, closed_idle = 0;
  for (int fd : fds) {
    bool closed = false;
    const std::string got = read_until_closed(fd, 40s, &closed);
    if (status_of(got) == 503) {
      ++refused;
    } else if (closed && goaway_code(parse_frames(got)) == std::optional<std::uint32_t>(kNoError)) {
      ++closed_idle;
    }
  }
  const auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(refused + closed_idle, fds.size());
  EXPECT_LT(waited, 40s);  // not the 60 s idle time
  // Each closed connection is read off for a moment (its GOAWAY is to arrive) before its slot is free.
  unsigned health = 0;
  for (int i = 0; i < 300 && health != 200; ++i) {
    health = http_call(port, {"GET", "/api/health", {}, ""}).status;
    if (health != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(health, 200u);
  for (int fd : fds) ::close(fd);
  daemon.wait_for_line("\x01", std::chrono::milliseconds(300));  // collect what it printed
  const auto logged = daemon.out().find("http connection cap reached");
  ASSERT_NE(logged, std::string::npos) << daemon.out();
  EXPECT_EQ(daemon.out().find("http connection cap reached", logged + 1), std::string::npos);  // once a minute
  EXPECT_THAT(daemon.out().substr(logged, daemon.out().find('\n', logged) - logged), HasSubstr("refused"));
}

// A turn's server-sent events over HTTP/2: the deltas arrive in order, the stream ends with
// the turn.
TEST(Http2Chat, ChatStreamOverHttp2) {
  ASSERT_TRUE(curl_speaks_http2()) << "curl with HTTP2 support is needed (scripts/install-deps.sh installs it)";
  FakeOpenAiServer service;
  service.push_answer(FakeChatAnswer::streamed_text({"Hel", "lo", " world"}));
  ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  write_openai_driver_data_dir(data_dir, service.base_url());
  DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                        {{"VELQUINE_AUTH_TOKEN", kH2Token}, {"HOME", dir.path().string()}},
                        dir.path()});
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = post_json(port, kH2Token, "/api/rpc/session/chat/create", nlohmann::json::object());
  const std::string session_id = nlohmann::json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;

  const CurlAnswer streamed = curl_h2(dir.path(), port, "GET", "/api/rpc/session/chat/stream?sessionId=" + session_id + "&content=hi",
                                      {std::string("authorization: Bearer ") + kH2Token}, std::nullopt);
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_EQ(streamed.version, "2");
  std::vector<std::string> names;
  std::string deltas;
  std::istringstream lines(streamed.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("event: ", 0) == 0) names.push_back(line.substr(7));
    if (line.rfind("data: ", 0) == 0 && !names.empty() && names.back() == "text_delta")
      deltas += nlohmann::json::parse(line.substr(6)).value("delta", "");
  }
  ASSERT_FALSE(names.empty()) << streamed.body;
  EXPECT_EQ(names.front(), "start");
  EXPECT_EQ(names.back(), "turn_completed") << streamed.body;
  EXPECT_EQ(deltas, "Hello world") << streamed.body;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A stored artifact media type holding CR LF would split the answer's head: over either protocol
// the artifact route answers 500 that the response cannot be built, no field of the stored text
// goes out, and the task stays as it was. An artifact with a plain media type is served as before.
TEST(StoredHeaderValues, AnArtifactMediaTypeThatIsNoHeaderValueSplitsNoHead) {
  ASSERT_TRUE(curl_speaks_http2()) << "curl with HTTP2 support is needed (scripts/install-deps.sh installs it)";
  ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  fs::create_directories(dir.path() / "work");
  std::ofstream(dir.path() / "work/a.txt") << "0123456789";
  const std::string root = fs::canonical(dir.path() / "work").string();
  auto artifact = [&](int index, const std::string& mime) {
    return nlohmann::json{{"root", root},
                          {"path", "a.txt"},
                          {"mimeType", mime},
                          {"uri", "task://art-1/artifacts/" + std::to_string(index) + "/a.txt"},
                          {"absolutePath", root + "/a.txt"},
                          {"name", "a.txt"}};
  };
  const nlohmann::json record{
      {"taskId", "art-1"},        {"spaceId", "sp"},        {"toolId", "@velquine.core:shell"},
      {"executorId", "shell"},    {"status", "completed"},  {"input", nullptr},
      {"createdAtUnixMs", 100},   {"updatedAtUnixMs", 100}, {"deadlineUnixMs", 4102444800000},
      {"nextPollUnixMs", 100},
      {"result", {{"value", "done"}, {"artifacts", {artifact(0, "text/plain\r\nX-Injected: 1"), artifact(1, "text/x-ok")}}}}};
  fs::create_directories(data_dir / "tasks/art-1");
  std::ofstream(data_dir / "tasks/art-1/task.json") << record.dump();
  DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                        {{"VELQUINE_AUTH_TOKEN", kH2Token}, {"HOME", dir.path().string()}},
                        dir.path()});
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const std::string stored = read_whole(data_dir / "tasks/art-1/task.json");
  const std::string refused = "[STORAGE] artifact response failed: the value of header Content-Type holds a control character";
  auto injected = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("x-injected") != std::string::npos;
  };
  const std::string target = "/api/v1/tasks/artifact?taskId=art-1&index=";

  const std::string h1 = raw_exchange(port, "GET " + target + "0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                                std::string(kH2Token) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(h1), 500u) << h1;
  EXPECT_FALSE(injected(h1)) << h1;
  const auto body_at = h1.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << h1;
  EXPECT_EQ(nlohmann::json::parse(h1.substr(body_at + 4), nullptr, false).value("message", ""), refused) << h1;

  const CurlAnswer h2 = curl_h2(dir.path(), port, "GET", target + "0", {std::string("authorization: Bearer ") + kH2Token},
                                std::nullopt);
  EXPECT_EQ(h2.status, 500u) << h2.headers;
  EXPECT_EQ(h2.version, "2");
  EXPECT_FALSE(injected(h2.headers)) << h2.headers;
  EXPECT_EQ(nlohmann::json::parse(h2.body, nullptr, false).value("message", ""), refused) << h2.body;
  EXPECT_EQ(read_whole(data_dir / "tasks/art-1/task.json"), stored);

  const std::string plain = raw_exchange(port, "GET " + target + "1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                                   std::string(kH2Token) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(plain), 200u) << plain;
  EXPECT_THAT(plain, HasSubstr("\r\nContent-Type: text/x-ok\r\n"));
  const CurlAnswer plain2 = curl_h2(dir.path(), port, "GET", target + "1", {std::string("authorization: Bearer ") + kH2Token},
                                    std::nullopt);
  EXPECT_EQ(plain2.status, 200u) << plain2.headers;
  EXPECT_EQ(plain2.body, "0123456789");
  EXPECT_THAT(plain2.headers, HasSubstr("content-type: text/x-ok"));
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::test
