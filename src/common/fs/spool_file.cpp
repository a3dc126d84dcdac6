#include "common/fs/spool_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

SpoolFile::SpoolFile(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd_ < 0) {
    // No unnamed files on this file system: a named one, unlinked at once.
    std::string pattern = (dir / ".spool-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(last_error(), "cannot create a temporary file in " + dir.string());
    ::unlink(pattern.c_str());
  }
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::write(std::string_view bytes) {
  if (auto ec = write_all(fd_, bytes.data(), bytes.size())) throw std::system_error(ec, "cannot write a temporary file");
  size_ += bytes.size();
}

std::error_code SpoolFile::copy_to(int fd) const noexcept {
  std::vector<char> buffer(64 * 1024);
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size_) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // shorter than written
    if (auto ec = write_all(fd, buffer.data(), static_cast<std::size_t>(n))) return ec;
    at += n;
  }
  return {};
}

}  // namespace vq
