#pragma once
// Building the fourteen core tools for one sandbox root, in their fixed order.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"

namespace vq::tool {

// Where the reading file tools may read besides the workspace.
struct ReadableRootSources {
  std::filesystem::path data_dir;
  std::optional<std::string> home;  // HOME; none when unset
  // Root folders of the installed skills that the skill catalogue reports.
  std::vector<std::filesystem::path> installed_skill_roots;
};

// The folder the "assetFolder" text of a team.json names (trimmed), when a call may reach it in
// the form the team API stores it (outside_asset_folder: canonical, outside the data directory,
// not holding it); none when the file is missing or unreadable, or the member is not a string,
// is blank or names no such folder.
std::optional<std::filesystem::path> team_asset_root(const std::filesystem::path& team_json,
                                                     const std::filesystem::path& data_dir);

// The installed skills' roots, the data directory's "skills", the two skill folders in the
// home directory, every entry of "workspaces", and the "assetFolder" of every team folder
// with a team.json that a call may reach (common/fs/reach.hpp); none that holds the data
// directory; sorted, without duplicates.
std::set<std::filesystem::path> collect_readable_roots(const ReadableRootSources& sources);

// The folders of the data directory's installed skills (extension and local skills), read from
// the skill listing each time; none while the listing fails (a package removed as it is listed).
std::vector<std::filesystem::path> installed_skill_roots(const std::filesystem::path& data_dir);

// The registry of the fourteen core tools. The sandbox root already exists and is canonical;
// a shared-asset root is kept only when it names an existing directory.
std::shared_ptr<CoreToolRegistry> build_core_tools(std::filesystem::path sandbox_root,
                                                   std::optional<std::filesystem::path> shared_asset_root,
                                                   std::shared_ptr<ModelSettingsRepository> model_settings,
                                                   std::shared_ptr<ProviderSettingsRepository> provider_settings);

}  // namespace vq::tool
