#pragma once
// Opening a path whose every component must be what it names, not a symbolic link: a path
// found real (canonical) earlier stays provably the same place only if no folder on it was
// swapped for a link since. Plain POSIX style: a descriptor, or -1 with errno set.
#include <filesystem>

namespace vq {

// Opens `path` with `flags` (O_CLOEXEC always added; no O_CREAT) refusing a symbolic link in
// any component, the last one included: ELOOP then. Uses openat2 with RESOLVE_NO_SYMLINKS and,
// where the kernel lacks it, the component walk below.
int open_without_links(const std::filesystem::path& path, int flags);

// The same by walking the path one component at a time: each folder opened with O_NOFOLLOW
// relative to the one before, the last component with O_NOFOLLOW (a link reached with O_PATH is
// refused too). A link where a folder was expected also gives ELOOP.
int open_without_links_stepwise(const std::filesystem::path& path, int flags);

}  // namespace vq
