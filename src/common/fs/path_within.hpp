#pragma once
// Containment of one path in another, decided on whole components so that "/a/bc" is not
// inside "/a/b". Callers pass canonical paths when links must not be able to lead outside.
#include <filesystem>

namespace vq {

// True when `path` equals `root` or lies below it, comparing component by component.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vq
