#pragma once
// A TCP port listening on 127.0.0.1 that never accepts: connections complete in its backlog,
// so a connect() tells whether the port could be reached. For tests of what sandboxed commands
// may connect to.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vq::test {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A shell command that tries a TCP connection to 127.0.0.1:`port` and prints "reached-<port>"
// or "refused-<port>" (bash: /bin/sh has no /dev/tcp).
inline std::string shell_connection_probe(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + p + "' 2>/dev/null && echo reached-" + p + " || echo refused-" + p;
}

}  // namespace vq::test
