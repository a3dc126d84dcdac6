#include "common/net/send_progress.hpp"

// The kernel's own tcp_info: the C library's copy stops before the acknowledged-bytes count.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vq::net {

std::uint32_t unsent_bytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::uint32_t>(unsent);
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
  if (!since_ || advanced_) {
    since_ = now;
    return false;
  }
  return now - *since_ > stall;
}

}  // namespace vq::net
