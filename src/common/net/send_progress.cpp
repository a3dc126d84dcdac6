#include "common/net/send_progress.hpp"

// The kernel's own tcp_info: the C library's copy stops before the acknowledged-bytes count.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vq::net {

namespace {

// One netlink socket per thread for the lookups: a request is answered before its send
// returns, so a thread's lookups never interleave.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() {
    if (fd_ < 0 && !failed_) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      failed_ = fd_ < 0;
    }
    return fd_;
  }
  std::uint32_t next_seq() noexcept { return ++seq_; }

 private:
  int fd_ = -1;
  bool failed_ = false;  // not tried again: the lookups are only a finer measure
  std::uint32_t seq_ = 0;
};

bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

// The address as the kernel's table of sockets holds it: a v4-mapped one belongs to an IPv4
// socket on the other end.
std::uint8_t put_address(const sockaddr_storage& addr, std::uint32_t (&out)[4], std::uint16_t& port) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    out[0] = in.sin_addr.s_addr;
    port = in.sin_port;
    return AF_INET;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  port = in6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    std::memcpy(&out[0], &in6.sin6_addr.s6_addr[12], 4);
    return AF_INET;
  }
  std::memcpy(out, &in6.sin6_addr, sizeof out);
  return AF_INET6;
}

}  // namespace

std::uint32_t unsent_bytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::uint32_t>(unsent);
}

std::optional<LoopbackPeer> loopback_peer(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || !is_loopback(peer))
    return std::nullopt;
  LoopbackPeer out;
  out.family = put_address(peer, out.peer_address, out.peer_port);
  if (put_address(local, out.local_address, out.local_port) != out.family) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> peer_unread(const LoopbackPeer& peer) {
  thread_local DiagSocket diag;
  const int nl = diag.fd();
  if (nl < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = diag.next_seq();
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = peer.family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  // The peer's socket: its own address is our peer's, its peer is us.
  std::memcpy(request.id.idiag_src, peer.peer_address, sizeof request.id.idiag_src);
  std::memcpy(request.id.idiag_dst, peer.local_address, sizeof request.id.idiag_dst);
  request.id.idiag_sport = peer.peer_port;
  request.id.idiag_dport = peer.local_port;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    const ssize_t n = ::recv(nl, reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;  // the answer to an abandoned look
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error: no such socket (the peer is in another namespace, say)
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return found->idiag_rqueue;
    }
  }
}

bool SendStallWatch::stalled(int fd, std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall) {
  advanced_ = false;
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool known = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                     len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
  if (known) {
    advanced_ = acked_ && *acked_ != info.tcpi_bytes_acked;
    acked_ = info.tcpi_bytes_acked;
  }
  if (!known || unsent_bytes(fd) == 0) {
    since_.reset();
    return false;
  }
  // Looked up only while something waits for the peer: a peer that takes everything at once
  // shows its progress in its acknowledgements.
  if (!peer_) peer_ = loopback_peer(fd);
  if (const std::optional<std::uint32_t> unread = *peer_ ? peer_unread(**peer_) : std::nullopt) {
    const std::uint64_t read = *acked_ - std::min<std::uint64_t>(*unread, *acked_);
    // Acknowledged bytes are read before the lookup, so a look can come out short: kept at its
    // highest.
    if (peer_read_ && read > *peer_read_) advanced_ = true;
    peer_read_ = std::max(read, peer_read_.value_or(0));
  }
  if (!since_ || advanced_) {
    since_ = now;
    return false;
  }
  return now - *since_ > stall;
}

}  // namespace vq::net
