#include "common/fs/entry_kind.hpp"

#include <sys/stat.h>

namespace vq {

EntryKind entry_kind(const std::filesystem::path& p) noexcept {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return EntryKind::missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  return EntryKind::other;
}

}  // namespace vq
