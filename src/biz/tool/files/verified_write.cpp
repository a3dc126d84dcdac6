#include "biz/tool/files/verified_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>

#include "common/fs/atomic_file.hpp"
#include "common/fs/copy_content.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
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

namespace {

// Creates the temporary sibling, lets `fill` write it (0 or an errno value), flushes it and renames
// it over `target`; the error text when a step fails, with the temporary removed and the target
// as it was.
std::optional<std::string> replace_through_temporary(const fs::path& target, const std::function<int(int)>& fill) {
  const fs::path tmp = verified_temp_path(target);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno_text(errno);
  int err = 0;
  const auto abandon = [&](int close_fd) {
    if (close_fd >= 0) ::close(close_fd);
    ::unlink(tmp.c_str());
    return errno_text(err);
  };
  if ((err = fill(fd)) != 0) return abandon(fd);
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
  return std::nullopt;
}

}  // namespace

VerifiedWrite write_file_verified(const fs::path& target, std::string_view bytes) {
  const auto fill = [bytes](int fd) {
    int err = 0;
    return write_all(fd, bytes, err) ? 0 : err;
  };
  if (auto error = replace_through_temporary(target, fill)) return failed(std::move(*error));
  // Read back no more than was written: anything longer differs anyway.
  std::error_code ec;
  std::optional<std::string> back = read_file(target, ec, bytes.size(), Links::refuse_last);
  if (!back && ec == std::errc::file_too_large) return failed(std::string(kReadbackMismatch));
  if (!back) return failed(os_error_text(ec));
  if (*back != bytes) return failed(std::string(kReadbackMismatch));
  return {std::move(back), {}};
}

std::variant<std::optional<FileBackup>, std::error_code> back_up_file(const fs::path& target) {
  std::error_code ec;
  const int fd = open_regular_file(target, O_RDONLY, ec);
  if (fd >= 0) return std::optional<FileBackup>(FileBackup(fd));
  if (ec == std::errc::no_such_file_or_directory) return std::optional<FileBackup>();
  return ec;
}

std::optional<std::string> restore_file_verified(const fs::path& target, const FileBackup& backup) {
  const auto fill = [&backup](int fd) {
    const std::error_code ec = copy_file_content(backup.fd(), fd);
    return ec ? ec.value() : 0;
  };
  if (auto error = replace_through_temporary(target, fill)) return error;
  std::error_code ec;
  const int fd = open_regular_file(target, O_RDONLY, ec, Links::refuse_last);
  if (fd < 0) return os_error_text(ec);
  const bool same = same_file_content(fd, backup.fd(), ec);
  ::close(fd);
  if (ec) return os_error_text(ec);
  if (!same) return std::string(kReadbackMismatch);
  return std::nullopt;
}

}  // namespace vq::tool::files
