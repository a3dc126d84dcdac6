#pragma once
// The installed extensions at run time: start-up loads every installed package into the
// loader, the provider drivers of the active extensions feed the driver executor, and the
// extension service serves the HTTP faces over the same loader.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "biz/extension/dynamic_loader.hpp"
#include "biz/provider/provider_driver_executor.hpp"
#include "biz/services/extension_service.hpp"

namespace vq::extension {

// "@velquine.core", the core extension, ranks first wherever extensions are ordered, and
// the publisher's suite extension second.
inline constexpr std::string_view kCoreExtensionId = "@velquine.core";
inline constexpr std::string_view kSuiteExtensionId = "@mossfarl.omnipack";

// Start-up, before loading: finishes interrupted installations, then seeds the packages that
// ship with the daemon (the core extension and the OpenAI-compatible provider driver) when
// they are absent or older than the bundled copy, logging "seeded bundled core extension" or
// "failed to seed bundled core extension" per package. Never throws.
void seed_bundled_extensions(const std::filesystem::path& data_dir, const std::filesystem::path& extensions_dir);

// Loads every installed package of `extensions_dir` (the core extension's folder first, the
// suite's second),
// logging "extension loaded" or "extension load failed" per folder; a failure never stops
// the others.
void load_installed_extensions(DynamicLoader& loader, const std::filesystem::path& extensions_dir);

// The provider drivers of the active extensions: the core extension first, then by id; the
// first declaration of a driver key (trimmed, ASCII lower case; a blank key falls back to the
// driver's id) wins, a key still blank is skipped;
// a driver without `extensionPackage` gets its extension's id there.
std::vector<provider::InstalledDriver> active_installed_drivers(const DynamicLoader& loader);

// The tools of the active extensions a conversation may call: every loaded extension tool
// except the inference and discovery tools of provider drivers, which only the driver runs.
std::vector<tool::SharedTool> turn_extension_tools(const DynamicLoader& loader);

class LoaderExtensionService final : public services::ExtensionService {
 public:
  LoaderExtensionService(std::shared_ptr<DynamicLoader> loader, std::filesystem::path extensions_dir,
                         std::shared_ptr<provider::ExtensionDriverExecutor> drivers);

  // The local catalogue: installed packages and those under the source roots.
  nlohmann::json list_bundle_entries(std::optional<std::string> space_id) override;
  nlohmann::json list_extension_summaries() override;
  std::filesystem::path extension_dir_for_id(const std::string& id) override;
  nlohmann::json load_extension_dir(const std::filesystem::path& dir) override;
  // Hands the active extensions' drivers to the driver executor.
  void refresh_extension_registry() override;
  // By package name, or by coordinate when that version is the loaded one ("Extension '<id>'
  // is not loaded" otherwise).
  void unload_extension(const std::string& id) override;
  // Unloads (a coordinate only when that version is the loaded one) and removes an installed
  // package (an absent one is fine); official packages throw [PERMISSION_DENIED].
  void delete_extension(const std::string& id) override;

 private:
  std::shared_ptr<DynamicLoader> loader_;
  std::filesystem::path extensions_dir_;
  std::shared_ptr<provider::ExtensionDriverExecutor> drivers_;
};

}  // namespace vq::extension
