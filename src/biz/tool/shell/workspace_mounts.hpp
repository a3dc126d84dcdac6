#pragma once
// The sandbox mounts of a shell command, found from the shape of its execution workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/process/sandbox.hpp"

namespace vq::tool::shell {

using process::WorkspaceMounts;

// The canonical form of `path`; a path that does not exist yet keeps its missing tail on its
// canonical parent. Error: "Cannot resolve sandbox path <path>: <error>".
std::variant<std::filesystem::path, std::string> canonicalize_sandbox_path(const std::filesystem::path& path);
// canonicalize_sandbox_path, which must be an existing directory: else "Sandbox mount is not a
// directory: <path>".
std::variant<std::filesystem::path, std::string> canonical_mount_dir(const std::filesystem::path& path);

// The mounts of a command run in `workspace` with an optional shared asset directory; the
// data directory is taken from the workspace's place in it, else the pinned one.
std::variant<WorkspaceMounts, std::string> build_workspace_mounts(
    const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& shared_asset_dir);
// The same with the data directory given (the pinned one in the function above).
std::variant<WorkspaceMounts, std::string> build_workspace_mounts(
    const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& shared_asset_dir,
    const std::filesystem::path& pinned_data_dir);

}  // namespace vq::tool::shell
