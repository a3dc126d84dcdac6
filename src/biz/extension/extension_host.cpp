#include "biz/extension/extension_host.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/bundle_install.hpp"
#include "domain/extension/extension_summary.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/source_bundles.hpp"

namespace vq::extension {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquined_app::runtime_open";

// 0 for the core extension, 1 for the suite, 2 for all others.
int rank(std::string_view id) {
  const std::string canonical = canonical_package_id(id);
  if (canonical == kCoreExtensionId) return 0;
  if (canonical == kSuiteExtensionId) return 1;
  return 2;
}

}  // namespace

void seed_bundled_extensions(const fs::path& data_dir, const fs::path& extensions_dir) {
  recover_interrupted_installs(extensions_dir);
  for (const std::string_view package : {kCoreExtensionPackage, kOpenAiCompatiblePackage}) {
    try {
      if (const auto version = seed_bundled_extension(data_dir, package)) {
        log::info(kLogTarget, "seeded bundled core extension", {{"extension", package}, {"version", *version}});
      }
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "failed to seed bundled core extension", {{"extension", package}, {"error", e.what()}});
    }
  }
}

void load_installed_extensions(DynamicLoader& loader, const fs::path& extensions_dir) {
  auto installed = list_installed_extensions(extensions_dir);
  std::stable_sort(installed.begin(), installed.end(),
                   [](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  for (const auto& [id, dir] : installed) {
    try {
      const LoadedExtension loaded = loader.load_extension_dir(dir);
      log::info(kLogTarget, "extension loaded",
                {{"extension", loaded.extension_id}, {"tools", static_cast<std::uint64_t>(loaded.loaded_tools.size())}});
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "extension load failed", {{"path", dir.string()}, {"error", e.what()}});
    }
  }
}

std::vector<provider::InstalledDriver> active_installed_drivers(const DynamicLoader& loader) {
  std::vector<LoadedExtension> active = loader.list_loaded_extensions();
  std::erase_if(active, [](const LoadedExtension& r) { return !r.is_active; });
  std::sort(active.begin(), active.end(), [](const LoadedExtension& a, const LoadedExtension& b) {
    const int ra = rank(a.extension_id), rb = rank(b.extension_id);
    if (ra != rb) return ra < rb;
    return a.extension_id < b.extension_id;
  });
  std::vector<provider::InstalledDriver> out;
  std::vector<std::string> keys;
  for (const LoadedExtension& r : active) {
    for (ProviderDriverSpec spec : r.manifest.provider_drivers) {
      std::string_view raw_key = trim(spec.driver_key);
      if (raw_key.empty()) raw_key = trim(spec.id);
      const std::string key = ascii_lower(raw_key);
      if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(key);
      if (!spec.extension_package || trim(*spec.extension_package).empty()) spec.extension_package = r.extension_id;
      out.push_back(provider::InstalledDriver{r.extension_id, std::move(spec)});
    }
  }
  return out;
}

LoaderExtensionService::LoaderExtensionService(std::shared_ptr<DynamicLoader> loader, fs::path extensions_dir,
                                               std::shared_ptr<provider::ExtensionDriverExecutor> drivers)
    : loader_(std::move(loader)), extensions_dir_(std::move(extensions_dir)), drivers_(std::move(drivers)) {}

json LoaderExtensionService::list_bundle_entries(std::optional<std::string>) { return json::array(); }

json LoaderExtensionService::list_extension_summaries() {
  json out = json::array();
  for (const auto& [id, dir] : list_installed_extensions(extensions_dir_)) {
    try {
      std::error_code ec;
      const auto text = read_file(dir / "manifest.json", ec);
      if (!text) continue;
      json raw = json::parse(*text);
      const ExtensionManifest manifest = manifest_from_value(raw);
      const auto loaded = loader_->get_loaded_extension(manifest.id);
      out.push_back(summarize_manifest(manifest, std::move(raw), "installed", true, loaded && loaded->is_active));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "skipping unreadable installed extension", {{"path", dir.string()}, {"error", e.what()}});
    }
  }
  return out;
}

fs::path LoaderExtensionService::extension_dir_for_id(const std::string& id) {
  const std::string_view name = trim(id);
  if (!is_valid_package_name(name)) throw Error("plugin id '" + id + "' must match @org/name or @org.name");
  return get_package_dir(extensions_dir_, name);
}

json LoaderExtensionService::load_extension_dir(const fs::path& dir) {
  return loaded_extension_json(loader_->load_extension_dir(dir));
}

void LoaderExtensionService::refresh_extension_registry() {
  if (drivers_) drivers_->replace_installed_drivers(active_installed_drivers(*loader_));
}

void LoaderExtensionService::unload_extension(const std::string& id) {
  loader_->unload_extension(id);
  refresh_extension_registry();
}

void LoaderExtensionService::delete_extension(const std::string&) {
  fail("UNAVAILABLE", "extension deletion is not available");
}

}  // namespace vq::extension
