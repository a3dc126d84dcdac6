#include "common/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fs/regular_file.hpp"

namespace vq {

bool read_fd_blocks(int fd, std::error_code& ec, std::size_t block, const std::function<bool(std::string_view)>& take) {
  ec.clear();
  std::string buf(block, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    if (n == 0 || !take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  return true;
}

bool read_file_blocks(const std::filesystem::path& path, std::error_code& ec, std::size_t block,
                      const std::function<bool(std::string_view)>& take, bool follow_links) {
  const int fd = open_regular_file(path, O_RDONLY, ec, follow_links ? Links::follow : Links::refuse_last);
  if (fd < 0) return false;
  const bool read = read_fd_blocks(fd, ec, block, take);
  ::close(fd);
  return read;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit,
                                     Links links) {
  const int fd = open_regular_file(path, O_RDONLY, ec, links);
  if (fd < 0) return std::nullopt;
  const auto too_large = [&] {
    ::close(fd);
    ec = std::make_error_code(std::errc::file_too_large);
    return std::nullopt;
  };
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  bool over = false;
  const auto take = [&](std::string_view piece) {
    if (piece.size() > limit - out.size()) {
      over = true;  // it grew past the bound since its size was looked at
      return false;
    }
    out.append(piece);
    return true;
  };
  const bool read = read_fd_blocks(fd, ec, 16384, take);
  if (over) return too_large();
  ::close(fd);
  if (!read) return std::nullopt;
  return out;
}

}  // namespace vq
