#include "domain/extension/extension_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/file_lock.hpp"
#include "common/fs/json_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/node.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/fs/layout.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;

// Shown in messages: invalid UTF-8 replaced.
std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

[[noreturn]] void fail_errno(int err) { throw Error(errno_text(err)); }

void create_dir_all(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("Failed to create " + std::string(what) + " dir " + shown(dir) + ": " + os_error_text(ec));
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failing close is reported.
  void close_or_throw() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno(errno);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void refuse_special() { throw Error("bundle contains symbolic link or special file"); }

// Copies one regular file without following a link at either end (an entry swapped for a
// link after it was listed is refused too).
void copy_regular_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  FdGuard in(open_regular_file(from, O_RDONLY, ec, Links::refuse_last));
  if (in.get() < 0) {
    if (ec == std::errc::too_many_symbolic_link_levels || is_not_regular_file_error(ec)) refuse_special();
    throw Error(os_error_text(ec));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail_errno(errno);
  if (!S_ISREG(st.st_mode)) refuse_special();
  // The owner's bits of the source (a command tool keeps its execute bit); the data directory is
  // private, so nothing for group or others.
  const mode_t mode = st.st_mode & 0700;
  FdGuard out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) fail_errno(errno);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    if (n == 0) break;
    write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Also over an existing target and past the umask.
  if (::fchmod(out.get(), mode) != 0) fail_errno(errno);
  out.close_or_throw();
}

// The folder without a trailing separator ("/x/exts/" -> "/x/exts"; "/" stays).
fs::path without_trailing_separator(const fs::path& p) {
  if (!p.has_filename() && p.has_relative_path()) return p.parent_path();
  return p;
}

}  // namespace

ExtensionDirs prepare_extension_storage(const fs::path& data_dir) {
  return create_extension_dirs(layout::cache_dir(data_dir), layout::plugin_files_dir(data_dir));
}

ExtensionDirs create_extension_dirs(const fs::path& cache_dir, const fs::path& extensions_dir) {
  create_dir_all(cache_dir, "cache");
  create_dir_all(extensions_dir, "extensions");
  return ExtensionDirs{cache_dir, extensions_dir};
}

std::pair<std::string_view, std::optional<std::string_view>> parse_extension_ref(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) throw Error("Extension id must not be empty");
  try {
    auto [name, version] = parse_package_coordinate(t);
    return {name, version};
  } catch (const Error&) {
    // Not a coordinate: it may still be a bare package name.
  }
  if (is_valid_package_name(t)) return {t, std::nullopt};
  throw Error("plugin id '" + std::string(t) + "' must match @org/name or @org.name");
}

std::optional<fs::path> extensions_data_root(const fs::path& extensions_dir) {
  const fs::path p = without_trailing_separator(extensions_dir);
  const fs::path plugin = p.parent_path();
  if (p.filename() != "files" || plugin.filename() != "plugin") return std::nullopt;
  return plugin.parent_path();
}

fs::path plugin_json_path(const fs::path& root) { return layout::plugin_dir(root) / "plugin.json"; }

void set_extension_version(const fs::path& extensions_dir, std::string_view package_name,
                           std::optional<std::string_view> version) {
  std::optional<fs::path> root = extensions_data_root(extensions_dir);
  if (!root) {
    // Any other folder keeps its versions beside it, in <parent>/plugin.
    const fs::path dir = without_trailing_separator(extensions_dir);
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) fail("INVALID_ARGUMENT", "extensions root has no parent");
    root = parent;
  }
  const fs::path path = plugin_json_path(*root);
  // The settings save writes the same file: both change it under its lock.
  const FileLock lock(path);

  nlohmann::json doc = nlohmann::json::object();
  std::error_code ec;
  std::optional<std::string> bytes = read_file(path, ec, kConfigReadBound, Links::follow);
  if (bytes) {
    try {
      doc = json::parse_value(*bytes);
    } catch (const std::exception& e) {
      fail("CONFLICT", std::string("invalid extension versions: ") + e.what());
    }
  } else if (ec != std::errc::no_such_file_or_directory) {
    throw Error("cannot read extension versions: " + os_error_text(ec));
  }
  if (!doc.is_object()) fail("CONFLICT", "extension versions must be an object");

  const std::string key = canonical_package_id(package_name);
  nlohmann::json& packages = doc["packages"];
  if (packages.is_null()) packages = nlohmann::json::object();
  if (!packages.is_object()) fail("CONFLICT", "packages must be an object");

  if (version) {
    auto it = packages.find(key);
    if (it != packages.end() && it->is_string() && it->get_ref<const std::string&>() == *version) return;
    packages[key] = std::string(*version);
  } else {
    if (!packages.contains(key)) return;
    packages.erase(key);
  }
  write_json_file_atomically(path, doc);
}

void copy_dir_refusing_links(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) throw Error(os_error_text(ec));
  fs::directory_iterator it(src, ec), end;
  if (ec) throw Error(os_error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) throw Error(os_error_text(ec));
    const fs::directory_entry& entry = *it;
    // The entry's own type: a link is never followed.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) throw Error(os_error_text(ec));
    const fs::path name = entry.path().filename();
    if (st.type() == fs::file_type::directory) {
      copy_dir_refusing_links(entry.path(), dst / name);
    } else if (st.type() == fs::file_type::regular) {
      copy_regular_file(entry.path(), dst / name);
    } else {
      refuse_special();
    }
  }
  if (ec) throw Error(os_error_text(ec));
}

void rename_owned_paths(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail_errno(errno);
}

void write_file_owned_bytes(const fs::path& path, std::string_view bytes) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_errno(errno);
  write_all(fd.get(), bytes);
  fd.close_or_throw();
}

}  // namespace vq::extension
