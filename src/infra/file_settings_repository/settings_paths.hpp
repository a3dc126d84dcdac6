#pragma once
// The files of the data directory D that the settings repository reads and writes.
#include <filesystem>

#include "domain/fs/layout.hpp"

namespace vq::settings_paths {

using Path = std::filesystem::path;

inline Path core_dir(const Path& d) { return layout::core_dir(d); }
inline Path models_path(const Path& d) { return layout::core_file_path(d, "models.json"); }
inline Path user_profile_path(const Path& d) { return layout::user_profile_path(d); }
inline Path account_usage_path(const Path& d) { return layout::account_usage_path(d); }
inline Path commit_journal_path(const Path& d) { return layout::commit_journal_path(d); }
inline Path legacy_settings_path(const Path& d) { return d / "settings.json"; }
inline Path plugin_json_path(const Path& d) { return layout::plugin_dir(d) / "plugin.json"; }
inline Path agents_dir(const Path& d) { return layout::agents_dir(d); }

inline constexpr const char* kCoreExtensionId = "@velquine.core";
inline Path core_extension_data_dir(const Path& d) { return layout::datas_dir(d) / kCoreExtensionId; }
inline Path core_config_path(const Path& d) { return core_extension_data_dir(d) / "config.json"; }
// Where the core extension's component is looked for, in order.
inline Path core_component_primary(const Path& d) { return layout::plugin_files_dir(d) / kCoreExtensionId / "core.wasm"; }
inline Path core_component_secondary(const Path& d) { return d / "extensions" / kCoreExtensionId / "core.wasm"; }

}  // namespace vq::settings_paths
