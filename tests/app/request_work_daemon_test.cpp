// Black box: work a REST request started ends with it. A bundle preview of an archive that a
// loopback server trickles (one byte every half second, which no read time-out ever cuts) runs
// into the REST time-out; the request is answered 408 over HTTP/1.1 and over HTTP/2, its handler
// is cancelled within the request's own task, and the download it started hangs up on the
// archive server and leaves no partial file. The connection serves on after the 408 as before.
// A client that hangs up while the preview downloads ends the download as well, within a moment;
// one that sends its next request meanwhile has not hung up, and gets both answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/h2_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "request-work-token";
constexpr const char* kTimedOut = R"({"error":"request_timeout","message":"request timed out after 30s","success":false})";

class RequestWork : public ::testing::Test {
 protected:
  void SetUp() override {
    // 200 bytes at two a second: far longer than the request may take.
    test::ScriptedResponse trickle;
    trickle.headers = {{"content-type", "application/gzip"}};
    trickle.chunks.assign(200, "x");
    trickle.chunk_delay = 500ms;
    archives_.on("/slow.tar.gz", trickle);
    // Six bytes in three seconds: a preview that ends on its own, unlike the one above.
    trickle.chunks.assign(6, "x");
    archives_.on("/short.tar.gz", trickle);
    // No registry: the preview goes straight to the address given.
    const std::string dead_registry = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/index.json";
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}, {"VELQUINE_EXTENSION_REGISTRY_URL", dead_registry}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }
  void TearDown() override {
    daemon_->send_signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err();
  }

  std::string preview_body(std::string_view archive = "/slow.tar.gz") const {
    return json{{"source", archives_.url(archive)}}.dump();
  }
  std::string preview_request(std::string_view archive = "/slow.tar.gz") const {
    const std::string body = preview_body(archive);
    return "POST /api/v1/extensions/bundles/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Partial downloads left in the data folder.
  std::vector<fs::path> partial_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().string().ends_with(".part")) out.push_back(it->path());
    return out;
  }

  // After the 408 at `answered`: the archive server sees its one connection closed, long before
  // the archive could have been whole (the CI machine is slow: the bound is generous), and no
  // partial file stays behind.
  void expect_download_ended(Clock::time_point answered) {
    EXPECT_EQ(archives_.connections(), 1u);
    while (archives_.closed_connections() == 0 && Clock::now() - answered < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(archives_.closed_connections(), 1u) << "the download outlived its request";
    while (!partial_files().empty() && Clock::now() - answered < 15s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(partial_files().empty());
  }

  test::ScratchDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  test::LoopbackHttpServer archives_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestWork, PreviewAnswered408OverHttp11EndsItsDownloadAndTheConnectionServesOn) {
  const std::string requests =
      preview_request() + "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string answers = test::raw_exchange(port_, requests, 90s);
  const auto answered = Clock::now();
  EXPECT_EQ(test::status_of(answers), 408u) << answers.substr(0, 300);
  EXPECT_THAT(answers, HasSubstr(kTimedOut));
  // The pipelined request after it is answered on the same connection.
  EXPECT_THAT(answers.substr(answers.find(kTimedOut)), HasSubstr("HTTP/1.1 200 OK"));
  expect_download_ended(answered);
}

TEST_F(RequestWork, PreviewAnswered408OverHttp2EndsItsDownloadAndTheConnectionServesOn) {
  test::h2::Client client(port_);
  ASSERT_TRUE(client.connected());
  const std::int32_t preview = client.submit(
      {"POST",
       "/api/v1/extensions/bundles/preview",
       {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}},
       preview_body()});
  ASSERT_TRUE(client.run([&] { return client.result(preview).closed; }, 90s));
  const auto answered = Clock::now();
  EXPECT_EQ(client.result(preview).status, "408");
  EXPECT_EQ(client.result(preview).body, kTimedOut);
  const std::int32_t health = client.submit({"GET", "/api/health", {}, ""});
  EXPECT_TRUE(client.run([&] { return client.result(health).closed; }, 10s));
  EXPECT_EQ(client.result(health).status, "200");
  expect_download_ended(answered);
}

// Over HTTP/1.1 a client that hangs up a second into the preview ends its download within a
// moment; a client whose next request arrives meanwhile (pipelined in one write, or sent while
// the preview works) has not hung up: the preview runs to its end and both are answered.
TEST_F(RequestWork, AClientThatHangsUpOverHttp11EndsItsWorkOneThatPipelinesDoesNot) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  {
    SCOPED_TRACE("hangs up");
    const int fd = test::open_and_send(port_, preview_request());
    ASSERT_GE(fd, 0);
    while (archives_.connections() == 0) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    ::close(fd);
    const auto gone = Clock::now();
    // The daemon lets go of the archive server at once (well within the bound a loaded machine needs).
    while (archives_.closed_connections() == 0 && Clock::now() - gone < 5s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(archives_.closed_connections(), 1u) << "the download outlived its client";
    while (!partial_files().empty() && Clock::now() - gone < 15s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(partial_files().empty());
  }
  // Pipelined in one write (the daemon reads both before the watch looks), and sent while the
  // preview works, after the watch has had its first look (half a second into the handler; the
  // archive connection opens after the handler starts): bytes that arrive are no hang-up.
  for (const bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "next request sent while the preview works" : "pipelined in one write");
    const std::size_t archive_connections = archives_.connections();
    const auto began = Clock::now();
    std::string answers;
    if (!meanwhile) {
      answers = test::raw_exchange(port_, preview_request("/short.tar.gz") + health, 30s);
    } else {
      const int fd = test::open_and_send(port_, preview_request("/short.tar.gz"));
      ASSERT_GE(fd, 0);
      while (archives_.connections() == archive_connections && Clock::now() - began < 30s)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(1s);
      ASSERT_EQ(::send(fd, health.data(), health.size(), MSG_NOSIGNAL), static_cast<ssize_t>(health.size()));
      answers = test::read_until_closed(fd, 30s);
      ::close(fd);
    }
    // The preview ran to the archive's end (three seconds) and was answered, then the health request.
    EXPECT_GE(Clock::now() - began, 2500ms);
    EXPECT_NE(test::status_of(answers), 0u) << answers.substr(0, 300);
    const std::size_t second = answers.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_EQ(test::status_of(answers.substr(second)), 200u) << answers;
    EXPECT_EQ(archives_.connections(), archive_connections + 1);
  }
  // The daemon serves on.
  EXPECT_EQ(test::status_of(test::raw_exchange(port_, health)), 200u);
}

// A client that hangs up behind bytes the daemon has not read yet (its next request pipelined
// whole, or half a request head) has gone all the same, and so has one that shuts its sending
// side after its request: each ends its download within a moment, and the half-closed one gets
// no answer.
TEST_F(RequestWork, AClientThatHangsUpBehindUnreadBytesOverHttp11EndsItsWork) {
  struct Case {
    const char* name;
    std::string behind;  // sent after the preview request
    bool half_close;     // shuts its sending side only, else closes
  };
  const Case cases[] = {
      {"a whole request pipelined", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"half a request head", "GET /api/health HTTP/1.1\r\nHost: 127.0", false},
      {"its sending side shut", "", true},
  };
  std::size_t downloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test::open_and_send(port_, preview_request());
    ASSERT_GE(fd, 0);
    ++downloads;
    while (archives_.connections() < downloads) std::this_thread::sleep_for(20ms);
    // Sent while the preview works, so the bytes wait unread in the socket, and the watch has
    // looked at them (every look after half a second) before the close comes behind them.
    if (!c.behind.empty()) {
      ASSERT_EQ(::send(fd, c.behind.data(), c.behind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.behind.size()));
    }
    std::this_thread::sleep_for(1s);
    if (c.half_close) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    const auto gone = Clock::now();
    // The archive trickles for 100 s: only the daemon letting go ends its connection this soon.
    while (archives_.closed_connections() < downloads && Clock::now() - gone < 10s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(archives_.closed_connections(), downloads) << "the download outlived its client";
    if (c.half_close) {
      bool closed = false;
      EXPECT_EQ(test::read_until_closed(fd, 10s, &closed), "");
      EXPECT_TRUE(closed);
      ::close(fd);
    }
  }
  const auto settled = Clock::now() + 15s;
  while (!partial_files().empty() && Clock::now() < settled) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(partial_files().empty());
  EXPECT_EQ(test::status_of(test::raw_exchange(port_, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")), 200u);
}

// The time limit counts from the request's start: a body that trickles in for longer than the
// limit is answered 408 when the limit passes, and its handler never starts.
TEST_F(RequestWork, ABodyStillArrivingWhenTheTimeRunsOutIsAnswered408) {
  constexpr std::size_t kBody = 40000, kPiece = 1200;  // 34 pieces, one a second: faster than any stall
  const std::string head = "POST /api/v1/extensions/bundles/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Authorization: Bearer " + std::string(kToken) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const int fd = test::open_and_send(port_, head);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string piece(kPiece, ' ');
    for (std::size_t sent = 0; sent < kBody && !done; sent += kPiece) {
      const std::size_t n = std::min(kPiece, kBody - sent);
      if (::send(fd, piece.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  bool closed = false;
  const std::string answer = test::read_until_closed(fd, 90s, &closed);
  done = true;
  sender.join();
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(test::status_of(answer), 408u) << answer.substr(0, 300);
  EXPECT_THAT(answer, HasSubstr(kTimedOut));
  EXPECT_EQ(archives_.connections(), 0u);
}

}  // namespace
}  // namespace vq::app
