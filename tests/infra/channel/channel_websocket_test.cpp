#include "infra/channel/channel_websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/net/bounded_answer.hpp"
#include "support/loopback_http_server.hpp"
#include "support/ws_peer.hpp"

namespace vq::channel {
namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A URL as the network permission test hands it on: its parse, or only its text when it does
// not parse (then the connection's own reading fails).
extension::ParsedUrl judged(const std::string& url) {
  if (auto parsed = extension::parse_url(url)) return *parsed;
  extension::ParsedUrl raw;
  raw.text = url;
  return raw;
}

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
    const auto opened = runtime->block_on(sockets.open(judged(c.url), c.headers));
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

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Received = std::variant<std::optional<std::string>, std::string>;

struct Connected {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create();
  ChannelWebSockets sockets{StopSignal()};
  std::uint64_t id = 0;

  explicit Connected(const std::string& url) {
    const auto opened = runtime->block_on(sockets.open(judged(url), {}));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(opened)) << std::get<std::string>(opened);
    if (const auto* got = std::get_if<std::uint64_t>(&opened)) id = *got;
  }
  // The next frame, waiting up to a generous limit; the failure text when the connection failed.
  Received recv() { return runtime->block_on(sockets.recv(id, 60'000)); }
};

Received frame(std::string text) { return std::optional<std::string>(std::move(text)); }

// A message that announces more than the bound fails the connection at its head, before any of
// its payload is read: the peer is told 1009, and the connector gets what came before, then the
// bounded-answer text. The same sockets go on serving new connections.
TEST(ChannelWebSocketBound, AMessagePastTheBoundFailsTheConnectionAfterWhatCameBefore) {
  std::promise<int> close_code;
  test::ScriptedWsPeer peer([&](test::ScriptedWsPeer::Stream& ws) {
    ws.write(asio::buffer(std::string("before")));
    test::ScriptedWsPeer::write_text_frame_head(ws, kWsMessageBound + 1);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    close_code.set_value(ec == boost::beast::websocket::error::closed ? ws.reason().code : -1);
  });
  auto code = close_code.get_future();
  Connected c(peer.url());
  EXPECT_EQ(c.recv(), frame("before"));
  EXPECT_EQ(c.recv(), Received("websocket is closed: " + net::answer_bound_text(kWsMessageBound)));
  ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(code.get(), 1009);

  test::ScriptedWsPeer next([](test::ScriptedWsPeer::Stream& ws) { ws.write(asio::buffer(std::string("next"))); });
  const auto opened = c.runtime->block_on(c.sockets.open(judged(next.url()), {}));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(opened));
  EXPECT_EQ(c.runtime->block_on(c.sockets.recv(std::get<std::uint64_t>(opened), 60'000)), frame("next"));
}

// A peer's pings that the connector has not heard of yet are one keepalive, not one each: a ping
// flood cannot fill the queue between two messages. Every ping is still answered.
TEST(ChannelWebSocketBound, UnreadPingsAreOneKeepalive) {
  constexpr int kPings = 1000;
  std::promise<void> all_answered;
  test::ScriptedWsPeer peer([&](test::ScriptedWsPeer::Stream& ws) {
    int pongs = 0;
    ws.control_callback([&](boost::beast::websocket::frame_type kind, beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong && ++pongs == kPings) all_answered.set_value();
    });
    for (int i = 0; i < kPings; ++i) ws.ping("p");
    ws.write(asio::buffer(std::string("x")));
    beast::flat_buffer buffer;
    ws.read(buffer);  // answers come in; ends when the other side closes
  });
  auto answered = all_answered.get_future();
  Connected c(peer.url());
  // Every pong has reached the peer, so the connection has read every ping and the "x" behind.
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(c.recv(), frame(std::string(kWsKeepalive)));
  EXPECT_EQ(c.recv(), frame("x"));
}

// A peer that sends faster than the connector takes is read no further than the bound ahead of
// the connector: the rest waits in TCP, so the peer cannot finish sending until the connector
// takes frames, and then every message arrives whole and in order.
TEST(ChannelWebSocketBound, APeerIsReadOnlyAsFarAheadAsTheBound) {
  constexpr int kMessages = 48;  // 48 MiB: far more than the bound and the sockets' buffers
  constexpr std::size_t kSize = std::size_t{1} << 20;
  std::atomic<int> sent{0};
  test::ScriptedWsPeer peer([&](test::ScriptedWsPeer::Stream& ws) {
    for (int i = 0; i < kMessages; ++i) {
      ws.write(asio::buffer(std::string(kSize, static_cast<char>('a' + i % 26))));
      ++sent;
    }
  });
  auto done = peer.ended();
  Connected c(peer.url());
  // Nothing taken yet: the peer stays held however long it is given.
  EXPECT_EQ(done.wait_for(5s), std::future_status::timeout);
  EXPECT_LT(sent.load(), kMessages);
  for (int i = 0; i < kMessages; ++i) {
    const Received got = c.recv();
    const auto* text = std::get_if<std::optional<std::string>>(&got);
    ASSERT_TRUE(text && *text) << "message " << i;
    ASSERT_EQ(**text, std::string(kSize, static_cast<char>('a' + i % 26))) << "message " << i;
  }
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(c.recv(), Received(std::string("websocket is closed")));
}

// A receive may wait for any number of milliseconds: a time whose deadline the clock cannot hold
// (2^63 ns is about 292 years) is waited as the longest wait, not read as a deadline already
// past, which made a connector waiting for good spin on answers of no frame.
TEST(ChannelWebSocketRecv, AnyTimeStillWaits) {
  std::promise<void> release;
  auto released = release.get_future().share();
  test::ScriptedWsPeer peer([released](test::ScriptedWsPeer::Stream& ws) {
    released.wait();
    ws.write(asio::buffer(std::string("late")));
  });
  Connected c(peer.url());
  for (const std::uint64_t ms : {std::uint64_t{9'223'372'036'855}, kLongestChannelWaitMs + 1, ~std::uint64_t{0}}) {
    // Still waiting after a while, for each of them.
    const auto waited = c.runtime->block_on(rt::timeout(300ms, c.sockets.recv(c.id, ms)));
    EXPECT_FALSE(waited.has_value()) << ms;
  }
  // The longest wait ends with the frame that comes.
  release.set_value();
  EXPECT_EQ(c.runtime->block_on(c.sockets.recv(c.id, ~std::uint64_t{0})), frame("late"));
}

}  // namespace
}  // namespace vq::channel
