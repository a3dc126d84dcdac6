// The port fence against the real kernel: what a process started under it may and may not
// connect to, every way of opening a TCP connection tried. Skips where the kernel lacks
// Landlock TCP rules.
#include "common/process/port_fence.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "support/process/loopback_listener.hpp"

namespace vq::process {
namespace {

#define SKIP_WITHOUT_FENCE() \
  if (auto reason = port_fence_unavailable_reason()) GTEST_SKIP() << *reason;

// 0 when the call succeeded, else its errno.
int outcome(bool ok) { return ok ? 0 : errno; }

int tcp_connect(int family, std::uint16_t port, int protocol = 0) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = outcome(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  } else {
    // 127.0.0.1 as an IPv4-mapped IPv6 address.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
    a.sin6_addr.s6_addr[12] = 127;
    a.sin6_addr.s6_addr[15] = 1;
    rc = outcome(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  }
  ::close(fd);
  return rc;
}

// TCP Fast Open connects inside sendto, without a connect call.
int fast_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc =
      outcome(::sendto(fd, "x", 1, MSG_FASTOPEN | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1);
  ::close(fd);
  return rc;
}

int open_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int io_uring_setup() {
  unsigned char params[120] = {};  // struct io_uring_params
  const long fd = ::syscall(425, 1, params);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

// The attempt made in a child forked under the fence: what it starts inherits the fence.
int in_a_child(const std::function<int()>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(attempt());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(PortFence, RefusesEveryWayToTheFencedPortsAndNothingElse) {
  SKIP_WITHOUT_FENCE();
  test::LoopbackListener daemon_port, other_port;
  const std::uint16_t fenced = daemon_port.port(), open = other_port.port();
  ASSERT_EQ(tcp_connect(AF_INET, fenced), 0) << "the listener itself must be reachable";
  const bool ipv6 = open_socket(AF_INET6, SOCK_STREAM, 0) == 0;
  FencedPort hold(fenced);

  constexpr int kMptcp = 262, kSctp = 132;
  struct Case {
    const char* what;
    std::function<int()> attempt;
    int expected;
  };
  const std::vector<Case> cases{
      {"TCP to the fenced port", [&] { return tcp_connect(AF_INET, fenced); }, EACCES},
      {"TCP over IPv6 to the fenced port", [&] { return ipv6 ? tcp_connect(AF_INET6, fenced) : EACCES; }, EACCES},
      {"TCP Fast Open to the fenced port", [&] { return fast_open(fenced); }, EACCES},
      {"a child's TCP to the fenced port", [&] { return in_a_child([&] { return tcp_connect(AF_INET, fenced); }); },
       EACCES},
      {"TCP to another port", [&] { return tcp_connect(AF_INET, open); }, 0},
      {"TCP over IPv6 to another port", [&] { return ipv6 ? tcp_connect(AF_INET6, open) : 0; }, 0},
      {"a child's TCP to another port", [&] { return in_a_child([&] { return tcp_connect(AF_INET, open); }); }, 0},
      // MPTCP and SMC fall back to plain TCP against the daemon's listener.
      {"MPTCP to the fenced port", [&] { return tcp_connect(AF_INET, fenced, kMptcp); }, EPROTONOSUPPORT},
      {"MPTCP socket over IPv6, non-blocking",
       [&] { return open_socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, kMptcp); }, EPROTONOSUPPORT},
      {"SCTP stream socket", [&] { return open_socket(AF_INET, SOCK_STREAM, kSctp); }, EPROTONOSUPPORT},
      {"SMC socket", [&] { return open_socket(AF_SMC, SOCK_STREAM, 0); }, EAFNOSUPPORT},
      {"io_uring, which opens sockets without the socket call", [&] { return io_uring_setup(); }, ENOSYS},
      {"explicit IPPROTO_TCP", [&] { return open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }, 0},
      {"UDP", [&] { return open_socket(AF_INET, SOCK_DGRAM, 0); }, 0},
      {"a local socket", [&] { return open_socket(AF_UNIX, SOCK_STREAM, 0); }, 0},
  };
  std::vector<int> got(cases.size(), -1);
  ASSERT_EQ(run_fenced([&] {
              for (std::size_t i = 0; i < cases.size(); ++i) got[i] = cases[i].attempt();
            }),
            std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], cases[i].expected) << cases[i].what << ": " << std::strerror(got[i]);
  // The thread that asked stays free.
  EXPECT_EQ(tcp_connect(AF_INET, fenced), 0);
}

TEST(PortFence, FollowsTheListenersThatHoldPorts) {
  SKIP_WITHOUT_FENCE();
  test::LoopbackListener listener;
  const std::uint16_t port = listener.port();
  auto attempt = [&] {
    int rc = -1;
    EXPECT_EQ(run_fenced([&] { rc = tcp_connect(AF_INET, port); }), std::nullopt);
    return rc;
  };
  {
    FencedPort first(port);
    std::optional<FencedPort> second(std::in_place, port);
    FencedPort moved(std::move(first));
    EXPECT_EQ(fenced_ports(), std::vector<std::uint16_t>{port});
    second.reset();  // one holder left: still fenced
    EXPECT_EQ(fenced_ports(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(attempt(), EACCES);
  }
  // Nobody listens there for the daemon any more.
  EXPECT_EQ(fenced_ports(), std::vector<std::uint16_t>{});
  EXPECT_EQ(attempt(), 0);
}

TEST(PortFence, WhatTheStartThrowsReachesTheCaller) {
  SKIP_WITHOUT_FENCE();
  EXPECT_THROW(
      { [[maybe_unused]] auto r = run_fenced([] { throw std::runtime_error("spawn failed"); }); },
      std::runtime_error);
  // The thread goes on serving.
  bool ran = false;
  EXPECT_EQ(run_fenced([&] { ran = true; }), std::nullopt);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vq::process
