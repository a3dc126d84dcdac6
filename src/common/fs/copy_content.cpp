#include "common/fs/copy_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vq {
namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

std::error_code copy_errno() { return {errno, std::generic_category()}; }

// Copies [at, end) of `from` to the same offsets of `to`.
std::error_code copy_range(int from, int to, off_t at, off_t end, std::vector<char>& buffer) {
  bool kernel = true;
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, off_t{1} << 30));
    if (kernel) {
      off_t in = at;
      off_t out = at;
      const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n == 0) return std::make_error_code(std::errc::io_error);  // shorter than its size said
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return copy_errno();
      kernel = false;  // not between these two: through the buffer
    }
    if (buffer.empty()) buffer.resize(kCopyBlock);
    const ssize_t n = ::pread(from, buffer.data(), std::min(buffer.size(), want), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copy_errno();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return copy_errno();
      done += w;
    }
    at += n;
  }
  return {};
}

// Reads up to `size` bytes at `at`, fewer only at the end.
ssize_t pread_full(int fd, char* data, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::error_code copy_file_content(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return copy_errno();
  const off_t size = st.st_size;
  if (::ftruncate(to, 0) != 0) return copy_errno();
  std::vector<char> buffer;
  // Only the parts that hold data are copied; the size set at the end makes the rest holes.
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // No hole finding on this file system: all of it is data.
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        if (auto ec = copy_range(from, to, at, size, buffer)) return ec;
        break;
      }
      return copy_errno();
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return copy_errno();
    if (hole > size) hole = size;
    if (auto ec = copy_range(from, to, data, hole, buffer)) return ec;
    at = hole;
  }
  if (::ftruncate(to, size) != 0) return copy_errno();
  return {};
}

bool same_file_content(int a, int b, std::error_code& ec) {
  ec.clear();
  std::vector<char> left(kCopyBlock);
  std::vector<char> right(kCopyBlock);
  for (off_t at = 0;;) {
    const ssize_t n = pread_full(a, left.data(), left.size(), at);
    const ssize_t m = n < 0 ? 0 : pread_full(b, right.data(), right.size(), at);
    if (n < 0 || m < 0) {
      ec = copy_errno();
      return false;
    }
    if (n != m || std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    if (n == 0) return true;
    at += n;
  }
}

}  // namespace vq
