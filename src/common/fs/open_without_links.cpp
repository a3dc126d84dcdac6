#include "common/fs/open_without_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {
namespace {

// Set once the kernel said it has no openat2: later opens go straight to the walk.
std::atomic<bool> g_without_openat2{false};

int openat2_without_links(const char* path, int flags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -1;
  }
#else
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Closes `fd` (unless it is the current folder) keeping the errno of the failure being reported.
void close_keeping_errno(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// True when `name` in the folder `dir` is a symbolic link.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int openat_retrying(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

int open_without_links(const std::filesystem::path& path, int flags) {
  flags |= O_CLOEXEC;
  if (!g_without_openat2.load(std::memory_order_relaxed)) {
    const int fd = openat2_without_links(path.c_str(), flags);
    if (fd >= 0) return fd;
    // ENOSYS: an older kernel; E2BIG: one that does not know this open_how; EPERM: a seccomp
    // filter that refuses system calls it does not know (a real EPERM comes back from the walk).
    if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
    if (errno == ENOSYS) g_without_openat2.store(true, std::memory_order_relaxed);
  }
  return open_without_links_stepwise(path, flags);
}

int open_without_links_stepwise(const std::filesystem::path& path, int flags) {
  flags |= O_CLOEXEC;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  int dir = AT_FDCWD;
  if (path.has_root_directory()) {
    dir = openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
  }
  if (names.empty()) {
    const int fd = openat_retrying(dir, ".", flags);
    if (dir != AT_FDCWD) close_keeping_errno(dir);
    return fd;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    // With O_NOFOLLOW a link named as a folder fails with ENOTDIR; told as the link it is.
    const int next = openat_retrying(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR && is_link_at(dir, name)) errno = ELOOP;
      if (dir != AT_FDCWD) close_keeping_errno(dir);
      return -1;
    }
    if (dir != AT_FDCWD) ::close(dir);
    dir = next;
  }
  const char* leaf = names.back().c_str();
  const int fd = openat_retrying(dir, leaf, flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) && is_link_at(dir, leaf)) errno = ELOOP;
  if (dir != AT_FDCWD) close_keeping_errno(dir);
  if (fd < 0) return -1;
  // O_PATH with O_NOFOLLOW opens the link itself instead of failing.
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      const int why = S_ISLNK(st.st_mode) ? ELOOP : errno;
      ::close(fd);
      errno = why;
      return -1;
    }
  }
  return fd;
}

}  // namespace vq
