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

// The "assetFolder" text of a team.json, trimmed; none when the file is missing or unreadable,
// or the member is not a string or blank.
std::optional<std::filesystem::path> team_asset_folder(const std::filesystem::path& team_json);

// The installed skills' roots, the data directory's "skills", the two skill folders in the
// home directory, every entry of "workspaces", and the "assetFolder" of every team folder
// with a team.json; sorted, without duplicates.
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
