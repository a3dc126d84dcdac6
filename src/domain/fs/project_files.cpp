#include "domain/fs/project_files.hpp"

#include <array>

#include "common/util/unicode.hpp"

namespace vq::layout {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 14> kSkippedNames = {
    ".DS_Store", ".avatars", ".git", ".next", ".turbo", ".venv", "__pycache__", "dist", "dist-electron",
    "dist-svelte", "drafts", "node_modules", "session.db", "target"};

bool skipped(const std::string& name) {
  for (auto s : kSkippedNames)
    if (name == s) return true;
  return false;
}

}  // namespace

bool is_listable_agent_entry(std::string_view name) noexcept {
  constexpr std::array<std::string_view, 7> kOwn = {"session.db", "session.db-wal", "session.db-shm", "memory.db",
                                                    "memory.db-wal", "memory.db-shm", "drafts"};
  for (auto n : kOwn)
    if (name == n) return false;
  return true;
}

bool matches_file_query(const std::optional<std::string>& query, std::string_view text) {
  if (!query || trim(*query).empty()) return true;
  return to_lower(text).find(to_lower(*query)) != std::string::npos;
}

bool is_contained_relative_path(std::string_view text) noexcept {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return false;
  const stdfs::path p{std::string(text)};
  if (p.has_root_path()) return false;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s == ".." || s == "." || s.find('\\') != std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> list_project_files(const std::vector<stdfs::path>& roots, bool recursive,
                                            const std::optional<std::string>& subpath,
                                            const std::optional<std::string>& query) {
  std::vector<std::string> out;
  std::string below;
  if (subpath) {
    std::string_view sp = trim(*subpath);
    while (!sp.empty() && sp.back() == '/') sp.remove_suffix(1);
    if (!sp.empty()) {
      // A subfolder taken from a request must stay inside the root it is listed under.
      if (!is_contained_relative_path(sp)) return out;
      below = std::string(sp);
    }
  }
  for (const auto& root : roots) {
    std::error_code ec;
    const stdfs::path start = below.empty() ? root : root / below;
    if (!stdfs::is_directory(start, ec)) continue;
    auto visit = [&](const stdfs::directory_entry& entry, auto& it) {
      const std::string name = entry.path().filename().string();
      std::error_code e;
      if (skipped(name)) {
        if constexpr (requires { it.disable_recursion_pending(); })
          if (entry.is_directory(e)) it.disable_recursion_pending();
        return;
      }
      if (!entry.is_regular_file(e)) return;
      const std::string rel = entry.path().lexically_relative(root).generic_string();
      if (matches_file_query(query, rel)) out.push_back(rel);
    };
    if (recursive) {
      stdfs::recursive_directory_iterator it(start, stdfs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) visit(*it, it);
    } else {
      stdfs::directory_iterator it(start, ec), end;
      for (; !ec && it != end; it.increment(ec)) visit(*it, it);
    }
  }
  return out;
}

}  // namespace vq::layout
