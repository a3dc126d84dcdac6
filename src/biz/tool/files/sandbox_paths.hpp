#pragma once
// Turning a path written by a model into an absolute path inside the directories a file tool
// may touch, or into the message that tells the model why not. Pure functions over the file
// system: they read metadata and canonicalise, never create, open or change anything.
//
// Symbolic links never let a path leave its root: every existing component is canonicalised
// as the walk reaches it and must stay under the root; a dangling link (or a link loop)
// anywhere on the path is refused, since writing through it would create a file wherever it
// points; ".." among the components that do not exist yet is refused instead of being left
// for the kernel to resolve.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::tool::files {

namespace fs = std::filesystem;

// A resolved path, or the message refusing it (quoted to the model unchanged).
struct PathResolution {
  std::optional<fs::path> path;
  std::string message;

  static PathResolution resolved(fs::path p) { return {std::move(p), {}}; }
  static PathResolution refused(std::string m) { return {std::nullopt, std::move(m)}; }
  explicit operator bool() const noexcept { return path.has_value(); }
};

// True when the root's components are a prefix of the path's (never a raw text prefix).
bool path_is_under(const fs::path& path, const fs::path& root);

// Canonical form of `root` joined with `requested`, which must stay under it.
PathResolution resolve_sandbox_path(const fs::path& root, std::string_view requested);

// Reading tools: the workspace, then the shared asset directory and the additional read roots
// for relative paths that do not exist in the workspace; "~/" expands to HOME.
PathResolution resolve_read_path(const fs::path& workspace, const std::vector<fs::path>& read_roots,
                                 const std::optional<fs::path>& shared, std::string_view requested);
// Mutating tools: relative paths always land in the workspace; absolute ones in the workspace
// or the shared asset directory.
PathResolution resolve_write_path(const fs::path& workspace, const std::optional<fs::path>& shared,
                                  std::string_view requested);

// Drops a leading copy of the root's last one or two folder names ("workspace/a.md" in
// ".../agt_x/workspace" gives "a.md"); none when the text does not start with them.
std::optional<std::string> strip_root_suffix(const fs::path& root, std::string_view relative);
// The part of an absolute path below `root`, also through links in the root and for files that
// do not exist yet; none when it is not below.
std::optional<fs::path> relative_to_root(const fs::path& path, const fs::path& root);
// "workspace=<root>" and, with a shared directory, "shared_asset_dir=<dir>".
std::vector<std::string> allowed_roots_list(const fs::path& workspace, const std::optional<fs::path>& shared);

// How a resolved path is shown in tool outputs: relative to the workspace, or absolute when it
// lies in the shared asset directory outside the workspace.
std::string display_tool_path(const fs::path& workspace, const std::optional<fs::path>& shared,
                              const fs::path& resolved);
// The part of `resolved` below `root` ("." for the root itself), else the whole path.
std::string display_relative_path(const fs::path& root, const fs::path& resolved);

// The path itself (not followed) is a symbolic link and following it leads nowhere.
bool is_dangling_symlink(const fs::path& path);

}  // namespace vq::tool::files
