#include "domain/fs/project_files.hpp"

#include <array>

#include "common/fs/path_within.hpp"
#include "common/util/unicode.hpp"

namespace vq::layout {
namespace {

namespace stdfs = std::filesystem;

// Build output, dependency and tool folders that are never worth walking.
constexpr std::array<std::string_view, 11> kSkippedFolders = {
    "node_modules", "target", "dist", "dist-svelte", "dist-electron", ".turbo",
    ".next",        ".venv",  "__pycache__", ".git", "drafts"};

bool skip_folder(std::string_view name, bool include_avatars) {
  if (name.starts_with('.') && !(include_avatars && name == ".avatars")) return true;
  for (auto s : kSkippedFolders)
    if (name == s) return true;
  return false;
}

// The folder the walk of `root` starts at; none when the root must be skipped.
std::optional<stdfs::path> walk_start(const stdfs::path& root, const std::optional<std::string>& subpath) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return std::nullopt;
  stdfs::path start = root;
  if (subpath && !subpath->empty()) {
    if (!is_contained_relative_path(*subpath)) return std::nullopt;
    start = root / *subpath;
  }
  if (!stdfs::exists(start, ec)) return std::nullopt;
  // A link on the way down must not lead the walk out of the root.
  const stdfs::path real_root = stdfs::canonical(root, ec);
  if (ec) return std::nullopt;
  const stdfs::path real_start = stdfs::canonical(start, ec);
  if (ec || !path_within(real_root, real_start)) return std::nullopt;
  return start;
}

}  // namespace

bool is_runtime_db_file(std::string_view name) noexcept {
  constexpr std::array<std::string_view, 7> kOwn = {"session.db", "session.db-wal", "session.db-shm", "memory.db",
                                                    "memory.db-wal", "memory.db-shm", "drafts"};
  for (auto n : kOwn)
    if (name == n) return true;
  return false;
}

bool path_matches_query(const std::optional<std::string>& query, std::string_view path) {
  if (!query || query->empty()) return true;
  return to_lower(path).find(to_lower(*query)) != std::string::npos;
}

bool is_contained_relative_path(std::string_view text) noexcept {
  if (text.empty() || text.front() == '/' || text.front() == '\\' || text.find('\0') != std::string_view::npos)
    return false;
  const stdfs::path p{std::string(text)};
  if (p.has_root_path()) return false;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s == ".." || s == "." || s.find('\\') != std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> list_project_files(const std::vector<stdfs::path>& roots,
                                            const std::optional<std::string>& subpath,
                                            const std::optional<std::string>& query, bool include_avatars,
                                            WalkBudget& budget) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    auto start = walk_start(root, subpath);
    if (!start) continue;
    std::vector<stdfs::path> stack{std::move(*start)};
    while (!stack.empty()) {
      const stdfs::path dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!budget.take()) return out;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        if (type == stdfs::file_type::directory) {
          if (!skip_folder(name, include_avatars)) stack.push_back(it->path());
          continue;
        }
        if (name == ".DS_Store" || is_runtime_db_file(name)) continue;
        std::string rel = utf8_lossy(it->path().lexically_relative(root).string());
        if (!path_matches_query(query, rel)) continue;
        out.push_back(std::move(rel));
        if (out.size() >= kProjectFileLimit) return out;
      }
    }
  }
  return out;
}

}  // namespace vq::layout
