#include "infra/migration/tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/process/exec_line.hpp"
#include "common/util/digest.hpp"
#include "common/util/unicode.hpp"
#include "domain/migration/report.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

void fail(std::string_view message) { throw Error(std::string(kDataMigrationPrefix) + std::string(message)); }

std::string error_kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EXDEV: return "CrossesDevices";
    case EINVAL: return "InvalidInput";
    case ELOOP: return "FilesystemLoop";
    case EBUSY: return "ResourceBusy";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

void fail_fs(int err) { fail("filesystem operation failed (" + error_kind_name(err) + ")"); }

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct DirHandle {
  DIR* d = nullptr;
  explicit DirHandle(const Path& p) : d(::opendir(p.c_str())) {}
  ~DirHandle() {
    if (d) ::closedir(d);
  }
};

// Entry names of a folder (without "." and ".."); throws the file-system failure.
std::vector<std::string> list_names(const Path& dir) {
  DirHandle h(dir);
  if (!h.d) fail_fs(errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(h.d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) fail_fs(errno);
  return names;
}

struct stat lstat_or_fail(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) fail_fs(errno);
  return st;
}

std::string read_link_text(const Path& p) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) fail_fs(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fs(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The path of `p` below `root` when it lies there.
std::optional<Path> remainder_under(const Path& p, const Path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  Path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

std::string rewrite_root_path(const std::string& text, const Path& old_root, const Path& new_root, bool& changed) {
  if (text.empty() || text[0] != '/') return text;
  auto rest = remainder_under(absolute_lexical_path(text), old_root);
  if (!rest) return text;
  changed = true;
  return rest->empty() ? new_root.string() : (new_root / *rest).string();
}

}  // namespace

Path absolute_lexical_path(const Path& p) {
  Path base = p;
  if (!p.is_absolute()) {
    std::error_code ec;
    base = fs::current_path(ec) / p;
  }
  Path out("/");
  for (const auto& part : base.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

bool path_present(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  fail("path inspection failed (" + error_kind_name(errno) + ")");
}

std::string physical_dir_identity(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("source must be a physical directory");
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

bool path_within(const Path& inner, const Path& outer) { return remainder_under(inner, outer).has_value(); }

// ---- the lock ----

MigrationLock::MigrationLock(Path path, std::string_view busy_message) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail(busy_message);
}

void MigrationLock::write(std::string_view text) {
  if (fd_ < 0) return;
  write_all(fd_, text.data(), text.size());
}

int MigrationLock::release() {
  if (fd_ < 0) return 0;
  ::close(fd_);
  fd_ = -1;
  return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

MigrationLock::~MigrationLock() { release(); }

// ---- active writers ----

namespace {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program found on the search path with the daemon's environment, collecting both
// outputs; nullopt when it cannot be started.
std::optional<CommandResult> run_command(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = EINVAL;
  try {
    const process::ExecLine line(argv.at(0), argv, process::own_environment_entries());
    rc = ::posix_spawnp(&pid, line.path(), &actions, nullptr, line.argv(), line.envp());
  } catch (const process::SpawnError& e) {
    rc = e.code().value();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Fd out_fd(out_pipe[0]), err_fd(err_pipe[0]);
  if (rc != 0) return std::nullopt;

  CommandResult result;
  pollfd fds[2] = {{out_fd.fd, POLLIN, 0}, {err_fd.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool all_white_space(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void check_profile_lock(const Path& link) {
  std::string text(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
  if (n < 0) return;
  text.resize(static_cast<std::size_t>(n));
  const auto dash = text.rfind('-');
  std::string_view rest = dash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dash + 1);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  std::int32_t pid = 0;
  const char* first = rest.data();
  const char* last = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(first, last, pid);
  if (rest.empty() || ec != std::errc() || ptr != last) fail("unrecognized profile lock; manual review required");
  if (pid <= 0) return;
  if (::kill(pid, 0) == 0 || errno == EPERM) fail("legacy Chromium profile is in use");
}

}  // namespace

void check_active_writers(const Path& root) {
  auto result = run_command({"lsof", "-t", "+D", root.string()});
  if (!result) fail("cannot inspect active writers; lsof is required");
  if (!all_white_space(result->out)) fail("legacy data has active process handles; stop only the authorized instance first");
  if (result->status != 0 && result->status != 1) fail("active-writer inspection failed");
  if (!result->err.empty()) fail("active-writer inspection incomplete");
  check_profile_lock(root / "electron-profile/SingletonLock");
  check_profile_lock(root / "SingletonLock");
}

// ---- snapshots ----

std::string file_sha256(const Path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) fail_fs(errno);
  Sha256 hash;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fs(errno);
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex();
}

namespace {
void snapshot_into(const Path& root, const Path& dir, const std::string& prefix, Manifest& out) {
  for (const auto& name : list_names(dir)) {
    if (!is_valid_utf8(name)) fail("non-UTF8 data filename requires manual migration");
    const Path full = dir / name;
    const std::string key = prefix.empty() ? name : prefix + "/" + name;
    const struct stat st = lstat_or_fail(full);
    ManifestEntry e;
    e.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      e.kind = "directory";
      out[key] = e;
      snapshot_into(root, full, key, out);
    } else if (S_ISLNK(st.st_mode)) {
      const std::string target = read_link_text(full);
      if (!is_valid_utf8(target)) fail("non-UTF8 symlink requires manual migration");
      e.kind = "link";
      e.bytes = target.size();
      e.sha256 = sha256_hex(target);
      out[key] = e;
    } else if (S_ISREG(st.st_mode)) {
      e.kind = "file";
      e.bytes = static_cast<std::uint64_t>(st.st_size);
      e.sha256 = file_sha256(full);
      out[key] = e;
    } else {
      fail("socket/device in source; stop the old instance before migration");
    }
  }
}
}  // namespace

Manifest snapshot_tree(const Path& root) {
  Manifest m;
  snapshot_into(root, root, "", m);
  return m;
}

std::string manifest_sha256(const Manifest& manifest) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, e] : manifest) {
    nlohmann::ordered_json v;
    v["kind"] = e.kind;
    v["bytes"] = e.bytes;
    v["sha256"] = e.sha256;
    v["mode"] = e.mode;
    doc[key] = std::move(v);
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    fail("snapshot serialization failed");
  }
  return sha256_hex(text);
}

bool manifests_equal(const Manifest& a, const Manifest& b) { return a == b; }

// ---- copying ----

namespace {
void copy_file_synced(const Path& from, const Path& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) fail_fs(errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) fail_fs(errno);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fs(errno);
    }
    if (n == 0) break;
    write_all(out.fd, buf.data(), static_cast<std::size_t>(n));
  }
  if (::fchmod(out.fd, mode & 07777) != 0) fail_fs(errno);
  if (::fsync(out.fd) != 0) fail_fs(errno);
}
}  // namespace

void copy_tree_verbatim(const Path& source, const Path& destination) {
  for (const auto& name : list_names(source)) {
    const Path from = source / name;
    const Path to = destination / name;
    const struct stat st = lstat_or_fail(from);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0777) != 0) fail_fs(errno);
      copy_tree_verbatim(from, to);
      if (::chmod(to.c_str(), st.st_mode & 07777) != 0) fail_fs(errno);
    } else if (S_ISREG(st.st_mode)) {
      copy_file_synced(from, to, st.st_mode);
    } else if (S_ISLNK(st.st_mode)) {
      if (::symlink(read_link_text(from).c_str(), to.c_str()) != 0) fail_fs(errno);
    } else {
      fail("source contains a nonportable filesystem entry");
    }
  }
  sync_dir(destination);
}

void rewrite_absolute_symlinks(const Path& root, const Path& old_root, const Path& new_root) {
  for (const auto& name : list_names(root)) {
    const Path p = root / name;
    const struct stat st = lstat_or_fail(p);
    if (S_ISDIR(st.st_mode)) {
      rewrite_absolute_symlinks(p, old_root, new_root);
    } else if (S_ISLNK(st.st_mode)) {
      const std::string target = read_link_text(p);
      bool changed = false;
      const std::string next = rewrite_root_path(target, old_root, new_root, changed);
      if (!changed) continue;
      if (::unlink(p.c_str()) != 0) fail_fs(errno);
      if (::symlink(next.c_str(), p.c_str()) != 0) fail_fs(errno);
    }
  }
}

// ---- configuration files ----

namespace {

void rewrite_key(nlohmann::json& obj, const char* key, const Path& old_root, const Path& new_root, bool& changed) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  *it = rewrite_root_path(it->get<std::string>(), old_root, new_root, changed);
}

void rewrite_project_entry(nlohmann::json& project, const Path& old_root, const Path& new_root, bool& changed) {
  if (!project.is_object()) return;
  for (const char* key : {"path", "rootPath", "hubPath"}) rewrite_key(project, key, old_root, new_root, changed);
  auto linked = project.find("linkedDirectories");
  if (linked == project.end() || !linked->is_array()) return;
  for (auto& dir : *linked) rewrite_key(dir, "path", old_root, new_root, changed);
}

void rewrite_project_list(nlohmann::json& doc, const Path& old_root, const Path& new_root, bool& changed) {
  nlohmann::json* list = nullptr;
  if (doc.is_array()) list = &doc;
  else if (doc.is_object() && doc.contains("projects") && doc["projects"].is_array()) list = &doc["projects"];
  if (!list) return;
  for (auto& p : *list) rewrite_project_entry(p, old_root, new_root, changed);
}

void rewrite_config_file(const Path& root, const std::string& rel, const Path& old_root, const Path& new_root,
                         std::vector<std::string>& changed_files) {
  check_controlled_path(root, rel);
  const Path file = root / rel;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("configuration metadata failed (" + error_kind_name(errno) + ")");
  }
  if (!S_ISREG(st.st_mode)) fail("controlled configuration is not a physical file");
  const std::string text = read_physical_file(file);
  nlohmann::json doc = vq::json::parse_value_or_discarded(text);
  if (doc.is_discarded()) fail("controlled configuration JSON is invalid");
  bool changed = false;
  const std::string name = Path(rel).filename().string();
  if (rel == "projects.json" || rel == "project/index.json") {
    rewrite_project_list(doc, old_root, new_root, changed);
  } else if (rel == "settings.json") {
    rewrite_key(doc, "defaultFileBrowserRoot", old_root, new_root, changed);
    rewrite_key(doc, "projectRoot", old_root, new_root, changed);
  } else if (rel == "space_settings.json") {
    if (doc.is_object() && doc.contains("defaultPaths")) rewrite_key(doc["defaultPaths"], "fileBrowserRoot", old_root, new_root, changed);
  } else if (rel == "user_preferences.json") {
    rewrite_key(doc, "fileBrowserRootPath", old_root, new_root, changed);
  } else if (name == "project.json") {
    rewrite_project_entry(doc, old_root, new_root, changed);
  }
  if (!changed) return;
  std::string out;
  try {
    out = doc.dump(2);
  } catch (const std::exception&) {
    fail("configuration serialization failed");
  }
  Fd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) fail_fs(errno);
  write_all(fd.fd, out.data(), out.size());
  if (::fchmod(fd.fd, st.st_mode & 07777) != 0) fail_fs(errno);
  if (::fsync(fd.fd) != 0) fail_fs(errno);
  changed_files.push_back(rel);
}

}  // namespace

std::vector<std::string> rewrite_controlled_configs(const Path& root, const Path& old_root, const Path& new_root) {
  std::vector<std::string> changed;
  for (const char* rel : {"projects.json", "project/index.json", "settings.json", "space_settings.json",
                          "user_preferences.json"})
    rewrite_config_file(root, rel, old_root, new_root, changed);
  for (const char* collection : {"projects", "project"}) {
    const Path dir = root / collection;
    // Only a folder (symlinks followed) is a collection; one reached through a symlink is refused.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat(dir.c_str(), &st) != 0) fail_fs(errno);
    if (S_ISLNK(st.st_mode)) fail("managed project collection is a symlink");
    for (const auto& name : list_names(dir)) {
      struct stat entry {};
      if (::lstat((dir / name).c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) continue;
      rewrite_config_file(root, std::string(collection) + "/" + name + "/project.json", old_root, new_root, changed);
    }
  }
  return changed;
}

void check_controlled_path(const Path& base, const Path& relative) {
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == ".." || part == "/" || part.string().find('/') != std::string::npos)
      fail("invalid controlled relative path");
  }
  if (relative.empty() || relative.is_absolute()) fail("invalid controlled relative path");
  Path walk = base;
  for (const auto& part : relative) {
    walk /= part;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      fail("controlled path inspection failed (" + error_kind_name(errno) + ")");
    }
    if (S_ISLNK(st.st_mode)) fail("controlled path has a symlink ancestor or leaf");
  }
}

void publish_no_replace(const Path& staging, const Path& target) {
  if (staging.string().find('\0') != std::string::npos) fail("invalid staging path");
  if (target.string().find('\0') != std::string::npos) fail("invalid target path");
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    fail("atomic no-replace publish failed; existing target was not overwritten");
}

std::string read_physical_file(const Path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) fail_fs(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fs(errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void write_new_file_synced(const Path& file, std::string_view text) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.fd < 0) fail_fs(errno);
  write_all(fd.fd, text.data(), text.size());
  if (::fsync(fd.fd) != 0) fail_fs(errno);
}

void write_marker(const Path& dir, const char* name, const Report& report, std::string_view serialize_failure) {
  std::string text;
  try {
    text = write_migration_report(report);
  } catch (const std::exception&) {
    fail(serialize_failure);
  }
  write_new_file_synced(dir / name, text);
}

void rename_profile_partition(const Path& root, const Path& old_partition, const Path& new_partition,
                              std::string_view conflict) {
  check_controlled_path(root, old_partition);
  check_controlled_path(root, new_partition);
  if (!path_present(root / old_partition)) return;
  if (path_present(root / new_partition)) fail(conflict);
  if (::rename((root / old_partition).c_str(), (root / new_partition).c_str()) != 0) fail_fs(errno);
}

void sync_dir(const Path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) fail_fs(errno);
  if (::fsync(fd.fd) != 0) fail_fs(errno);
}

}  // namespace vq::migration
