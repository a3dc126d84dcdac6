#pragma once
// What a directory entry is by itself: a symbolic link is a link, never what it leads to. Tree
// walks that move, copy, merge or remove (the data migrations, extension folder copies) judge
// every entry this way, so nothing a link leads to, inside the data directory or outside it, is
// read, moved or removed through it.
#include <filesystem>

namespace vq {

enum class EntryKind { missing, directory, regular, link, other };

// lstat of the path; `missing` when it cannot be read (absent or not reachable).
EntryKind entry_kind(const std::filesystem::path& p) noexcept;

}  // namespace vq
