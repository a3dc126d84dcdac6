#include "common/fs/path_within.hpp"

#include <string>

namespace vq {

bool path_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as one empty component; it does not narrow the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<std::filesystem::path> contained_folder(const std::filesystem::path& base, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  std::error_code ec;
  const auto real_base = std::filesystem::canonical(base, ec);
  if (ec) return std::nullopt;
  auto real = std::filesystem::canonical(real_base / std::filesystem::path(std::string(relative)), ec);
  if (ec || !path_within(real_base, real) || !std::filesystem::is_directory(real, ec)) return std::nullopt;
  return real;
}

}  // namespace vq
