#include "infra/channel/channel_websocket.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http_server.hpp"

namespace vq::channel {
namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// ws-open's checks of the handshake request: the URL, then each header name and value in list
// order. A value may hold visible ASCII, space, tab and bytes from 0x80 up; any other control
// byte (DEL included) ends the call before anything is sent.
TEST(ChannelWebSocketOpen, HeaderNamesAndValuesAreCheckedBeforeConnecting) {
  test::LoopbackHttpServer server;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket";
  const std::string kName = "invalid header name: invalid HTTP header name";
  const std::string kValue = "invalid header value: failed to parse header value";
  struct Case {
    std::string url;
    HeaderPairs headers;
    std::string error;  // "" when the request goes out
  };
  const std::vector<Case> cases = {
      {url, {{"X-Ok", "a\tb c \xC3\xA9~"}}, ""},
      {url, {{"Bad Name", "v"}}, kName},
      {url, {{"", "v"}}, kName},
      {url, {{"X-Ctl", std::string("a\x01" "b")}}, kValue},
      {url, {{"X-Esc", "a\x1b[0m"}}, kValue},
      {url, {{"X-Del", "a\x7f"}}, kValue},
      {url, {{"X-Cr", "a\rb"}}, kValue},
      {url, {{"X-Lf", "a\nb"}}, kValue},
      {url, {{"X-Nul", std::string("a\0b", 3)}}, kValue},
      // In list order: the bad value before the bad name is the one reported.
      {url, {{"X-Del", "\x7f"}, {"Bad Name", "v"}}, kValue},
      // A URL that is no request target fails before its headers are looked at.
      {"ws://[bad", {{"Bad Name", "v"}}, "invalid websocket URL: "},
  };
  auto runtime = rt::Runtime::create();
  for (const Case& c : cases) {
    const std::size_t asked = server.requests().size();
    ChannelWebSockets sockets{StopSignal()};
    const auto opened = runtime->block_on(sockets.open(c.url, c.headers));
    ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << c.headers[0].first;
    const std::string& error = std::get<std::string>(opened);
    if (c.error.empty()) {
      // The handshake went out with the value as given (the test server declines it).
      EXPECT_EQ(error.rfind("invalid header", 0), std::string::npos) << error;
      ASSERT_EQ(server.requests().size(), asked + 1);
      EXPECT_EQ(server.requests().back().header(c.headers[0].first), c.headers[0].second);
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.headers[0].first;
      EXPECT_EQ(server.requests().size(), asked) << c.headers[0].first;
    }
  }
}

}  // namespace
}  // namespace vq::channel
