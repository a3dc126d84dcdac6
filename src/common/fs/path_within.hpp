#pragma once
// Containment of one path in another, decided on whole components so that "/a/bc" is not
// inside "/a/b". Callers pass canonical paths when links must not be able to lead outside.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq {

// True when `path` equals `root` or lies below it, comparing component by component.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The real folder that `relative` names below `base` (links followed), when it exists and stays
// inside the real `base`; none for an absolute or escaping path, or one that is no folder.
std::optional<std::filesystem::path> contained_folder(const std::filesystem::path& base, std::string_view relative);

}  // namespace vq
