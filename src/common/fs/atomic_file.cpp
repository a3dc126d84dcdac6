#include "common/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

std::error_code os_error(int err) { return std::error_code(err, std::generic_category()); }

[[noreturn]] void fail_plain(const std::string& text, std::error_code ec = {}) { throw AtomicWriteError(text, ec); }
// "<what><path>: <system message> (os error N)".
[[noreturn]] void fail_errno(const std::string& what, int err) {
  fail_plain(what + ": " + os_error_text(os_error(err)), os_error(err));
}

// Closes the descriptor and removes the temporary file unless released.
class TempGuard {
 public:
  explicit TempGuard(fs::path path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    close_fd();
    if (!released_) ::unlink(path_.c_str());
  }
  void set_fd(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  int close_fd() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { released_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool released_ = false;
};

bool write_all(int fd, std::string_view bytes, int& err) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target, TempNaming naming) {
  std::string name = target.filename().string();
  if (naming == TempNaming::json_tmp) {
    // Unique per write, so two writers of one target never write into, or rename away, each
    // other's temporary. The stem is cut so the name stays within a file name's 255 bytes.
    std::string stem = target.stem().string();
    if (stem.size() > 200) stem.resize(200);
    return target.parent_path() / (stem + "." + short_hex(16) + ".json.tmp");
  }
  if (naming == TempNaming::hidden_uuid) return target.parent_path() / ("." + name + "." + uuid_v4() + ".tmp");
  if (name.empty()) name = "settings";
  std::string tmp_name = "." + name + ".txn." + std::to_string(::getpid()) + "." + std::to_string(now_nanos());
  return target.parent_path() / tmp_name;
}

bool sync_directory(const fs::path& dir) noexcept {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

void atomic_write_file(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path parent = target.parent_path();
  if (!target.has_relative_path())
    fail_plain(target.string() + " has no parent directory");
  // A bare file name lives in the current folder.
  fs::path folder = parent.empty() ? fs::path(".") : parent;

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail_plain("failed to create " + folder.string() + ": " + os_error_text(ec), ec);
  if (options.dir_mode) ::chmod(folder.c_str(), static_cast<mode_t>(*options.dir_mode));

  const fs::path tmp = atomic_temp_path(target, options.naming);
  const std::string shown = options.name_temp_in_errors ? tmp.string() : target.string();
  const bool temp_texts = options.texts == WriteFailureTexts::temp_file;
  const std::string written = (temp_texts ? "failed to write temp file " : "failed to write ") + shown;

  // The fixed temporary of earlier versions ("models.json.tmp"), left over from a crash there, is
  // ours to clear.
  if (options.naming == TempNaming::json_tmp) {
    fs::path fixed = target;
    fixed.replace_extension("json.tmp");
    ::unlink(fixed.c_str());
  }

  const mode_t create_mode = options.file_mode ? static_cast<mode_t>(*options.file_mode) : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) {
    int err = errno;
    // The plain JSON stores count their fixed temporary as part of the write.
    const char* what = temp_texts                                  ? "failed to create temp file "
                       : options.naming == TempNaming::json_tmp ? "failed to write "
                                                                  : "failed to create ";
    fail_errno(what + shown, err);
  }
  TempGuard guard(tmp);
  guard.set_fd(fd);

  int err = 0;
  if (!write_all(fd, bytes, err)) fail_errno(written, err);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err = errno;
    fail_errno(temp_texts ? "failed to sync temp file " + shown : written, err);
  }
  if (options.file_mode && ::fchmod(fd, static_cast<mode_t>(*options.file_mode)) != 0) {
    err = errno;
    fail_errno("failed to chmod " + shown, err);
  }
  if (guard.close_fd() != 0) {
    err = errno;
    fail_errno(written, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    fail_errno(temp_texts ? "failed to rename " + tmp.string() + " to " + target.string()
                          : "failed to replace " + target.string(),
               err);
  }
  guard.release();
  // The rename has already taken effect, so a failing folder sync is not reported as a
  // failed write: the new contents are visible and will be kept by any orderly shutdown.
  sync_directory(folder);
}

}  // namespace vq
