#pragma once
// The files of the data directory D that the settings repository reads and writes.
#include <filesystem>

namespace vq::settings_paths {

inline std::filesystem::path core_dir(const std::filesystem::path& d) { return d / "core"; }
inline std::filesystem::path models_path(const std::filesystem::path& d) { return d / "core" / "models.json"; }
inline std::filesystem::path user_profile_path(const std::filesystem::path& d) { return d / "core" / "user.json"; }
inline std::filesystem::path account_usage_path(const std::filesystem::path& d) {
  return d / "core" / "account_usage.json";
}
inline std::filesystem::path commit_journal_path(const std::filesystem::path& d) {
  return d / "core" / ".tx-journal.json";
}
inline std::filesystem::path legacy_settings_path(const std::filesystem::path& d) { return d / "settings.json"; }
inline std::filesystem::path plugin_json_path(const std::filesystem::path& d) { return d / "plugin" / "plugin.json"; }
inline std::filesystem::path agents_dir(const std::filesystem::path& d) { return d / "agents"; }

inline constexpr const char* kCoreExtensionId = "@velquine.core";
inline std::filesystem::path core_extension_data_dir(const std::filesystem::path& d) {
  return d / "plugin" / "datas" / kCoreExtensionId;
}
inline std::filesystem::path core_config_path(const std::filesystem::path& d) {
  return core_extension_data_dir(d) / "config.json";
}
// Where the core extension's component is looked for, in order.
inline std::filesystem::path core_component_primary(const std::filesystem::path& d) {
  return d / "plugin" / "files" / kCoreExtensionId / "core.wasm";
}
inline std::filesystem::path core_component_secondary(const std::filesystem::path& d) {
  return d / "extensions" / kCoreExtensionId / "core.wasm";
}

}  // namespace vq::settings_paths
