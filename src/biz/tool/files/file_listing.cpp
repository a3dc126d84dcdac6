// Deleting one file, listing one directory level and searching file contents.
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/fs/regular_file.hpp"
#include "common/fs/walk_budget.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kIgnoredDirs = {"node_modules", ".git", "dist", "build", ".venv", "target"};
constexpr std::uintmax_t kGrepMaxFileBytes = 10 * 1024 * 1024;
constexpr std::size_t kGrepBufferBytes = 8192;
constexpr std::size_t kMatchTextChars = 512;

bool is_ignored_dir_name(std::string_view name) {
  return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), name) != kIgnoredDirs.end();
}

fs::file_status followed_status(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec);
}

// The readable entries of a directory, sorted by name; none when it cannot be opened.
std::optional<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir, std::error_code& ec,
                                                                WalkBudget& budget) {
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (std::error_code step; it != fs::directory_iterator() && budget.take(); it.increment(step)) {
    if (step) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return entries;
}

// Reads a file line by line through a fixed buffer; each line without its "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { ::close(fd_); }

  // False at the end of the file or on a read error.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return !line.empty();
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        if (n == 0) {
          eof_ = true;
          return !line.empty();
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl == nullptr) {
        line.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      line.append(start, static_cast<std::size_t>(nl - start));
      pos_ += static_cast<std::size_t>(nl - start) + 1;
      return true;
    }
  }

 private:
  int fd_;
  std::array<char, kGrepBufferBytes> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

struct GrepWalk {
  const RE2& regex;
  const FileRoots& roots;
  std::size_t limit;
  std::vector<std::string> matches;
  bool truncated = false;
  // Directories on the current descent, so that links forming a cycle are not walked forever.
  std::set<std::pair<dev_t, ino_t>> open_dirs;
  // Canonical roots a followed link must land in: the walk never reads what the resolver refuses.
  std::vector<fs::path> allowed_roots;
  // Entries and time of the walk, which also ends with its call.
  WalkBudget budget{kRequestWalkEntries, kRequestWalkTime};

  bool link_stays_inside(const fs::directory_entry& entry) const {
    std::error_code ec;
    if (!entry.is_symlink(ec)) return true;
    const fs::path target = fs::canonical(entry.path(), ec);
    if (ec) return false;
    return std::any_of(allowed_roots.begin(), allowed_roots.end(),
                       [&](const fs::path& root) { return path_is_under(target, root); });
  }

  bool full() {
    if (matches.size() < limit && !budget.spent()) return false;
    truncated = true;
    return true;
  }

  void walk(const fs::path& p) {
    if (full()) return;
    const fs::file_status st = followed_status(p);
    if (fs::is_regular_file(st)) {
      search_file(p);
    } else if (fs::is_directory(st)) {
      walk_dir(p);
    }
  }

  void walk_dir(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return;
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    if (!open_dirs.insert(key).second) return;
    std::error_code ec;
    if (auto entries = sorted_entries(dir, ec, budget)) {
      for (const fs::directory_entry& entry : *entries) {
        if (full() || !budget.take()) break;
        if (!link_stays_inside(entry)) continue;
        const fs::file_status st = followed_status(entry.path());
        if (fs::is_directory(st)) {
          if (!is_ignored_dir_name(entry.path().filename().native())) walk_dir(entry.path());
        } else if (fs::is_regular_file(st)) {
          search_file(entry.path());
        }
      }
    }
    open_dirs.erase(key);
  }

  void search_file(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kGrepMaxFileBytes) return;
    // One swapped for a FIFO since it was looked at is skipped, not waited on.
    std::error_code open_ec;
    const int fd = open_regular_file(file, O_RDONLY, open_ec);
    if (fd < 0) return;
    LineReader reader(fd);
    std::string display;
    std::string line;
    for (std::size_t number = 1; reader.next(line); ++number) {
      if (!is_valid_utf8(line)) return;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (full()) return;
      if (!RE2::PartialMatch(line, regex)) continue;
      if (display.empty()) display = display_tool_path(roots.workspace_root, roots.shared_asset_dir, file);
      matches.push_back(display + ":" + std::to_string(number) + ": " +
                        std::string(truncate_chars(line, kMatchTextChars)));
    }
  }
};

}  // namespace

ToolOutput run_delete(const FileJob& job) {
  auto path = required_path(job.arguments);
  if (auto* refused = std::get_if<ToolOutput>(&path)) return std::move(*refused);
  const std::string& requested = std::get<std::string>(path);
  PathResolution resolved = resolve_write_path(job.roots.workspace_root, job.roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  const fs::file_status st = followed_status(*resolved.path);
  if (fs::is_directory(st))
    return file_failure("Error: '" + requested + "' is a directory. @velquine/core/file.delete only removes files.");
  if (!fs::is_regular_file(st)) return file_failure("Error: File not found: '" + requested + "'.");
  std::error_code ec;
  fs::remove(*resolved.path, ec);
  if (ec) return file_failure("Error: failed to delete '" + requested + "' (" + os_error_text(ec) + ").");
  return file_success({{"path", display_tool_path(job.roots.workspace_root, job.roots.shared_asset_dir, *resolved.path)},
                       {"deleted", true}});
}

ToolOutput run_list(const FileJob& job) {
  const std::string requested = optional_path(job.arguments);
  const bool include_ignored = optional_bool(job.arguments, "include_ignored").value_or(false);
  const FileRoots& roots = job.roots;
  PathResolution resolved =
      resolve_read_path(roots.workspace_root, roots.read_roots, roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  const fs::path& dir = *resolved.path;
  const fs::file_status st = followed_status(dir);
  if (!fs::exists(st)) return file_failure("Error: Directory not found: '" + requested + "'.");
  if (!fs::is_directory(st)) {
    return file_failure("Error: '" + requested + "' is a file, not a directory. Call @velquine.core:file.hash_read('" +
                        requested +
                        "') to read file contents and line hash anchors (or pass its parent directory to "
                        "@velquine.core:file.list).");
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return file_failure("Error: failed to list '" + requested + "' (" + os_error_text(ec) + ").");
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  for (std::error_code step; it != fs::directory_iterator() && budget.take(); it.increment(step)) {
    if (step) break;
    std::error_code type_ec;
    const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec;
    std::string name = utf8_lossy(it->path().filename().native());
    if (is_dir && !include_ignored && is_ignored_dir_name(name)) continue;
    entries.emplace_back(std::move(name), is_dir);
  }
  std::sort(entries.begin(), entries.end());
  json listed = json::array();
  for (auto& [name, is_dir] : entries) listed.push_back({{"name", std::move(name)}, {"kind", is_dir ? "dir" : "file"}});
  json value{{"path", display_tool_path(roots.workspace_root, roots.shared_asset_dir, dir)},
             {"entries", std::move(listed)}};
  // A folder past the walk's bound is listed in part, and says so.
  if (budget.spent()) value["truncated"] = true;
  return file_success(std::move(value));
}

ToolOutput run_grep(const FileJob& job) {
  const json& args = job.arguments;
  const json* pattern = args.is_object() && args.contains("pattern") ? &args["pattern"] : nullptr;
  if (pattern == nullptr || !pattern->is_string()) return file_failure("Error: Missing required parameter 'pattern'.");
  const std::string& text = pattern->get_ref<const std::string&>();
  if (text.empty()) return file_failure("Error: Parameter 'pattern' cannot be empty.");
  const bool case_sensitive = optional_bool(args, "case_sensitive").value_or(false);
  auto limit = bounded_integer(args, "limit", kGrepLimitMax, kGrepLimitDefault);
  if (auto* refused = std::get_if<ToolOutput>(&limit)) return std::move(*refused);

  // RE2 matches in linear time, so a pattern written by a model cannot stall the walk.
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  const RE2 regex(text, options);
  if (!regex.ok()) return file_failure("Error: Invalid regex pattern '" + text + "': " + regex.error());

  const std::string requested = optional_path(args);
  const FileRoots& roots = job.roots;
  PathResolution resolved =
      resolve_read_path(roots.workspace_root, roots.read_roots, roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  if (!fs::exists(followed_status(*resolved.path)))
    return file_failure("Error: Path not found: '" + requested + "'.");

  GrepWalk walk{regex, roots, static_cast<std::size_t>(std::get<std::uint64_t>(limit))};
  std::vector<fs::path> candidates = roots.read_roots;
  candidates.push_back(roots.workspace_root);
  if (roots.shared_asset_dir) candidates.push_back(*roots.shared_asset_dir);
  for (const fs::path& root : candidates) {
    std::error_code ec;
    if (fs::path canon = fs::canonical(root, ec); !ec) walk.allowed_roots.push_back(std::move(canon));
  }
  walk.walk(*resolved.path);
  if (walk.budget.spent()) walk.truncated = true;
  const std::size_t count = walk.matches.size();
  return file_success({{"matches", std::move(walk.matches)}, {"match_count", count}, {"truncated", walk.truncated}});
}

}  // namespace vq::tool::files
