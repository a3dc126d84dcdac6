#include "common/fs/path_within.hpp"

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

}  // namespace vq
