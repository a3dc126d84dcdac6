#include "common/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vq {

bool read_file_blocks(const std::filesystem::path& path, std::error_code& ec, std::size_t block,
                      const std::function<bool(std::string_view)>& take, bool follow_links) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  std::string buf(block, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return false;
    }
    if (n == 0 || !take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit,
                                     bool follow_links) {
  std::string out;
  const auto take = [&](std::string_view piece) {
    out.append(piece);
    return out.size() <= limit;
  };
  if (!read_file_blocks(path, ec, 16384, take, follow_links)) return std::nullopt;
  return out;
}

}  // namespace vq
