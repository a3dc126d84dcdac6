// The event streams of the real daemon binary with an API token.
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/ws_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vq::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kToken = "stream-token";

class StreamDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", (*scratch_ / "data").string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", scratch_->path().string()}},
        {}});
    port_ = wait_ready_port(*daemon_);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->err(); }

  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(StreamDaemon, WebSocketWithoutTheTokenIsRefusedWithAnEmptyBody) {
  for (const char* target : {"/ws", "/api/rpc/event/stream/ws", "/ws?token=wrong"}) {
    const UpgradeRefusal r = try_ws_upgrade(port_, target);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

TEST_F(StreamDaemon, WebSocketGreetingThenPongsForPingTexts) {
  WsClient ws(port_, std::string("/ws?token=") + kToken);
  const std::string greeting = ws.read().value();
  EXPECT_THAT(greeting, ::testing::MatchesRegex(
                            R"(\{"type":"CUSTOM","eventType":"connected","event":"connected",)"
                            R"("payloadJson":"\{\\"message\\":\\"ready\\"\}","timestampUnixMs":[0-9]+,"seq":[0-9]+\})"));
  // "PING" gets nothing: the next message is the answer to the ping after it.
  for (const char* text : {"PING", R"({"type":"ping","at":1})", " ping ", R"({"event":"ping"})"}) ws.send_text(text);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.read(), R"({"event":"pong","eventType":"pong"})") << i;
  ws.close();
}

TEST_F(StreamDaemon, ChatStreamChecksTheTokenThenTheSession) {
  const HttpAnswer refused = http_call(port_, {"GET", "/api/rpc/session/chat/stream?sessionId=s&content=c", {}, {}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"code":"unauthenticated","message":"authorization token invalid or missing"})");

  const HttpAnswer missing =
      http_call(port_, {"GET", "/api/rpc/session/chat/stream?sessionId=s", {{"authorization", kToken}}, {}});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"({"error":"sessionId and content are required"})");

  const HttpAnswer unknown = http_call(
      port_, {"GET", std::string("/api/rpc/session/chat/stream?sessionId=s&userPrompt=hi&token=") + kToken, {}, {}});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_THAT(unknown.body, HasSubstr("[NOT_FOUND] session 's' not found"));
}

TEST_F(StreamDaemon, ConnectStreamEventsOnceSendsTheGreetingThenTheEndFrame) {
  const HttpAnswer a = http_call(port_, {"POST", "/velquine.v1.HostService/StreamEvents",
                                         {{"content-type", "application/json"}, {"x-auth-token", kToken}},
                                         R"({"once":true})"});
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/connect+json");
  ASSERT_GT(a.body.size(), 12u);
  EXPECT_EQ(a.body[0], '\0');  // a message frame
  const std::size_t n = (std::size_t(std::uint8_t(a.body[1])) << 24) | (std::size_t(std::uint8_t(a.body[2])) << 16) |
                        (std::size_t(std::uint8_t(a.body[3])) << 8) | std::size_t(std::uint8_t(a.body[4]));
  ASSERT_EQ(a.body.size(), 5 + n + 7);
  EXPECT_THAT(a.body.substr(5, n), HasSubstr(R"("eventType":"connected")"));
  EXPECT_EQ(a.body.substr(5 + n), std::string("\x02\x00\x00\x00\x02{}", 7));

  const HttpAnswer refused = http_call(port_, {"POST", "/velquine.v1.HostService/StreamEvents", {}, "{}"});
  EXPECT_EQ(refused.status, 401u);
}

}  // namespace
}  // namespace vq::test
