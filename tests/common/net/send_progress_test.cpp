#include "common/net/send_progress.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq::net {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `text` on `port` (network order) as a socket address of its own family.
std::pair<sockaddr_storage, socklen_t> address_of(const char* text, std::uint16_t port) {
  sockaddr_storage addr{};
  if (std::string(text).find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_port = port;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    return {addr, sizeof in};
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  return {addr, sizeof in6};
}

// A connected pair over loopback: {the sending end, the reading end}. None when the machine has
// no such loopback.
std::optional<std::pair<Fd, Fd>> loopback_pair(const char* listen_on, const char* connect_to) {
  auto [addr, len] = address_of(listen_on, 0);
  Fd listener(::socket(addr.ss_family, SOCK_STREAM, 0));
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.fd, 1) != 0)
    return std::nullopt;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                                       : reinterpret_cast<sockaddr_in6&>(addr).sin6_port;
  auto [target, target_len] = address_of(connect_to, port);
  Fd client(::socket(target.ss_family, SOCK_STREAM, 0));
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&target), target_len) != 0) return std::nullopt;
  Fd server(::accept(listener.fd, nullptr, nullptr));
  if (server.fd < 0) return std::nullopt;
  return std::make_pair(std::move(server), std::move(client));
}

// Writes until the kernel takes no more: the reader's buffer is full, its window shut.
void fill(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::vector<char> block(64 << 10, 'x');
  for (int quiet = 0; quiet < 5;) {
    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) {
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// A reader taking a little at a time shows no acknowledgement for many seconds once its window
// is shut (the kernel reopens it a segment at a time); on loopback every read counts as progress,
// and a peer that reads nothing is still seen stalled. Each address family the daemon serves on.
TEST(SendStallWatch, SeesALoopbackPeerReadEveryLittleItTakes) {
  struct Case {
    const char* name;
    const char* listen_on;
    const char* connect_to;
  };
  const std::chrono::milliseconds stall(20'000);
  for (const Case& c : {Case{"IPv4", "127.0.0.1", "127.0.0.1"}, Case{"IPv6", "::1", "::1"},
                        Case{"IPv4 on a dual-stack socket", "::ffff:127.0.0.1", "127.0.0.1"}}) {
    auto pair = loopback_pair(c.listen_on, c.connect_to);
    if (!pair) {
      std::printf("skipped %s: no such loopback here\n", c.name);
      continue;
    }
    const int sender = pair->first.fd, reader = pair->second.fd;
    fill(sender);
    int waiting = 0;
    ASSERT_EQ(::ioctl(reader, FIONREAD, &waiting), 0);
    const std::optional<LoopbackPeer> peer = loopback_peer(sender);
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ(peer_unread(*peer), std::optional<std::uint32_t>(static_cast<std::uint32_t>(waiting))) << c.name;

    SendStallWatch watch;
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.stalled(sender, now, stall)) << c.name;  // the first look starts the count
    for (int round = 0; round < 3; ++round) {
      char taken[2048];
      ASSERT_EQ(::recv(reader, taken, sizeof taken, MSG_WAITALL), static_cast<ssize_t>(sizeof taken));
      now += stall;  // far past the stall each time: only the reads keep it going
      EXPECT_FALSE(watch.stalled(sender, now, stall)) << c.name << " round " << round;
      EXPECT_TRUE(watch.advanced()) << c.name << " round " << round;
    }
    // Then it reads nothing more.
    EXPECT_FALSE(watch.stalled(sender, now + std::chrono::milliseconds(10), stall)) << c.name;
    EXPECT_FALSE(watch.advanced()) << c.name;
    EXPECT_TRUE(watch.stalled(sender, now + stall + std::chrono::milliseconds(1), stall)) << c.name;
  }
}

TEST(SendStallWatch, FindsNoLoopbackPeerForAnUnconnectedSocket) {
  Fd lone(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(loopback_peer(lone.fd));
}

}  // namespace
}  // namespace vq::net
