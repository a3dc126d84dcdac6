#include "biz/tool/files/verified_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::files {

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_temp_counter{0};

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

std::uint64_t nanos_since_epoch() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

VerifiedWrite failed(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

fs::path verified_temp_path(const fs::path& target) {
  std::string name = utf8_lossy(target.filename().string());
  if (name.empty()) name = "file";
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() / (name + ".tmp." + std::to_string(::getpid()) + "." +
                                 std::to_string(nanos_since_epoch()) + "." + std::to_string(n));
}

VerifiedWrite write_file_verified(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = verified_temp_path(target);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failed(errno_text(errno));
  int err = 0;
  const auto abandon = [&](int close_fd) {
    if (close_fd >= 0) ::close(close_fd);
    ::unlink(tmp.c_str());
    return failed(errno_text(err));
  };
  if (!write_all(fd, bytes, err)) return abandon(fd);
  if (fsync_retrying(fd) != 0) {
    err = errno;
    return abandon(fd);
  }
  if (::close(fd) != 0) {
    err = errno;
    return abandon(-1);
  }
  // rename replaces a link at the target itself, never the file it points to.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    return abandon(-1);
  }
  sync_directory(target.parent_path());

  std::error_code ec;
  std::optional<std::string> back = read_file(target, ec, std::numeric_limits<std::size_t>::max(), false);
  if (!back) return failed(os_error_text(ec));
  if (*back != bytes) return failed(std::string(kReadbackMismatch));
  return {std::move(back), {}};
}

}  // namespace vq::tool::files
