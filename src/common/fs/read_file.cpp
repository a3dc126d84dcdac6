#include "common/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vq {

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit,
                                     bool follow_links) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

}  // namespace vq
