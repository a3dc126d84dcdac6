// Black box: a paired relay client that takes none of the daemon's answers while it floods the
// relay with large frames. The daemon stops reading once the frames it has not handled yet pass
// its read-ahead bound (the client then waits in TCP), so its memory stays near that bound
// rather than growing with everything the client sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t flood_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A WebSocket client frame: text, final, masked (with a zero mask, which leaves the payload).
std::string flood_text_frame(const std::string& payload) {
  std::string frame("\x81", 1);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame.append(4, '\0');
  return frame + payload;
}

// Sends what it can of `bytes` until the peer has taken none for `stall`; the bytes sent.
std::size_t flood_send_until_stalled(int fd, const std::string& bytes, std::chrono::milliseconds stall) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

TEST(BrowserRelayFlood, AClientThatTakesNothingCannotMakeTheRelayHoldAllItSends) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const std::uint16_t relay_port = test::free_tcp_port();
  test::write_text(data_dir / "core" / "browser_relay.json", json{{"plainToken", "pair-token"}, {"port", relay_port}}.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", "flood-token"}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  // Upgrade with the pairing token, say hello, and from then on read nothing.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(relay_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_GE(fd, 0);
  const std::string upgrade =
      "GET /relay/ws?token=pair-token HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: chrome-extension://abc\r\n\r\n";
  ASSERT_EQ(flood_send_until_stalled(fd, upgrade, 10s), upgrade.size());
  std::string head;
  for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1;) head += c;
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  const std::string hello = flood_text_frame(
      json{{"jsonrpc", "2.0"}, {"id", "hello-1"}, {"method", "relay.hello"},
           {"params", {{"token", "pair-token"}, {"connectionId", "conn-flood"}}}}.dump());
  ASSERT_EQ(flood_send_until_stalled(fd, hello, 10s), hello.size());
  // A small receive window keeps what the daemon may push out at us small.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // Pings with 1 MiB ids: the answers fill the way back, so the relay's loop waits on a send.
  std::string pings;
  for (int i = 0; i < 24; ++i)
    pings += flood_text_frame(json{{"jsonrpc", "2.0"}, {"id", std::string(1 << 20, 'a' + i % 26)}, {"method", "relay.ping"}}.dump());
  flood_send_until_stalled(fd, pings, 3s);
  std::this_thread::sleep_for(500ms);
  const std::size_t before = flood_rss_kib(daemon.pid());

  // 40 frames of 32 MiB: 1.25 GiB if all were read ahead.
  const std::string frame = flood_text_frame(json{{"jsonrpc", "2.0"}, {"method", "relay.tabDetached"},
                                            {"params", {{"pad", std::string((32 << 20) - 100, 'p')}}}}.dump());
  std::size_t sent = 0;
  for (int i = 0; i < 40; ++i) {
    const std::size_t n = flood_send_until_stalled(fd, frame, 3s);
    sent += n;
    if (n < frame.size()) break;  // the daemon stopped reading
  }
  std::this_thread::sleep_for(1s);
  const std::size_t after = flood_rss_kib(daemon.pid());
  EXPECT_LT(sent, std::size_t{40} * frame.size()) << "the daemon read all of it";
  // At most the read-ahead bound (64 MiB), the frame being read and what the allocator keeps.
  EXPECT_LT(after, before + 512 * 1024) << "KiB before: " << before << ", sent " << (sent >> 20) << " MiB";

  ::close(fd);
  const auto health = test::http_get("127.0.0.1", port, "/health");
  EXPECT_EQ(health.status, 200);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
