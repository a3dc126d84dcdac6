#include "common/fs/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs/open_without_links.hpp"

namespace vq {
namespace {

enum class FileKindCode : int { fifo = 1, socket, char_device, block_device, other };

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int value) const override {
    switch (static_cast<FileKindCode>(value)) {
      case FileKindCode::fifo: return "a FIFO, not a regular file";
      case FileKindCode::socket: return "a socket, not a regular file";
      case FileKindCode::char_device: return "a character device, not a regular file";
      case FileKindCode::block_device: return "a block device, not a regular file";
      case FileKindCode::other: break;
    }
    return "not a regular file";
  }
};

std::error_code kind_errno() { return {errno, std::generic_category()}; }

void close_saving_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// stat or lstat as the link rule asks; for `refuse_any` a link further up is the open's to find.
int stat_as(const std::filesystem::path& path, Links links, struct stat& st) {
  return links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
}

}  // namespace

const std::error_category& file_kind_category() noexcept {
  static const FileKindCategory category;
  return category;
}

std::error_code not_regular_file_error(std::uint32_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  if (S_ISLNK(mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  FileKindCode kind = FileKindCode::other;
  if (S_ISFIFO(mode)) kind = FileKindCode::fifo;
  if (S_ISSOCK(mode)) kind = FileKindCode::socket;
  if (S_ISCHR(mode)) kind = FileKindCode::char_device;
  if (S_ISBLK(mode)) kind = FileKindCode::block_device;
  return {static_cast<int>(kind), file_kind_category()};
}

bool is_not_regular_file_error(const std::error_code& ec) noexcept {
  return ec.category() == file_kind_category() || ec == std::errc::is_a_directory;
}

int open_regular_file(const std::filesystem::path& path, int flags, std::error_code& ec, Links links, unsigned mode) {
  ec.clear();
  // Non-blocking for the open only: a FIFO must not wait for its other end, a device not for
  // its carrier.
  const int how = flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse_last ? O_NOFOLLOW : 0);
  int fd = -1;
  if (links == Links::refuse_any) {
    fd = open_without_links(path, how);
  } else {
    do {
      fd = ::open(path.c_str(), how, mode);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    ec = kind_errno();
    // A socket cannot be opened at all, a FIFO not for writing without a reader: say what it is.
    if (errno == ENXIO || errno == EAGAIN || errno == EOPNOTSUPP) {
      struct stat st {};
      if (stat_as(path, links, st) == 0 && !S_ISREG(st.st_mode)) ec = not_regular_file_error(st.st_mode);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = kind_errno();
    close_saving_errno(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ec = not_regular_file_error(st.st_mode);
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ec = kind_errno();
    close_saving_errno(fd);
    return -1;
  }
  return fd;
}

std::error_code regular_file_status(const std::filesystem::path& path, Links links) {
  struct stat st {};
  if (stat_as(path, links, st) != 0) return kind_errno();
  return not_regular_file_error(st.st_mode);
}

}  // namespace vq
