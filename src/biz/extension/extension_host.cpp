#include "biz/extension/extension_host.hpp"

#include <algorithm>
#include <set>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "biz/extension/bundle_service.hpp"
#include "domain/extension/bundle_install.hpp"
#include "domain/extension/secret_redaction.hpp"
#include "infra/extension/bundle_previews.hpp"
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
  const std::string canonical = ascii_lower(canonical_package_id(id));
  if (canonical == kCoreExtensionId) return 0;
  if (canonical == kSuiteExtensionId) return 1;
  return 2;
}

}  // namespace

void seed_bundled_extensions(const fs::path& data_dir, const fs::path& extensions_dir) {
  recover_interrupted_installs(extensions_dir);
  // Previews do not outlive the process: their extracted archives and partial downloads go
  // (partial downloads of older versions lay in a folder of their own).
  remove_stale_preview_staging(data_dir / "cache" / "bundles" / "staging");
  std::error_code ec;
  fs::remove_all(data_dir / "cache" / "bundles" / "downloads", ec);
  // Beside the core extension, the bundled OpenAI-compatible driver: without it a fresh daemon
  // has no driver to reach any model with. Its lines say which one was seeded.
  const struct {
    std::string_view package;
    const char* seeded;
    const char* failed;
  } bundled[] = {
      {kCoreExtensionPackage, "seeded bundled core extension", "failed to seed bundled core extension"},
      {kOpenAiCompatiblePackage, "seeded bundled driver extension", "failed to seed bundled driver extension"},
  };
  for (const auto& b : bundled) {
    try {
      if (const auto version = seed_bundled_extension(data_dir, b.package)) {
        log::info(kLogTarget, b.seeded, {{"extension", b.package}, {"version", *version}});
      }
    } catch (const std::exception& e) {
      log::warn(kLogTarget, b.failed, {{"extension", b.package}, {"error", e.what()}});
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

std::vector<tool::SharedTool> turn_extension_tools(const DynamicLoader& loader) {
  std::set<std::string, std::less<>> offered;
  std::set<std::string, std::less<>> driver_tools;
  loader.visit_loaded_extensions([&](const LoadedExtension& r) {
    if (!r.is_active) return;
    offered.insert(r.loaded_tools.begin(), r.loaded_tools.end());
    for (const ProviderDriverSpec& spec : r.manifest.provider_drivers) {
      for (const auto* id : {&spec.infer_tool, &spec.discover_tool}) {
        if (!*id || (*id)->empty()) continue;
        driver_tools.insert((*id)->find(':') == std::string::npos ? canonical_package_id(r.extension_id) + ":" + **id
                                                                  : canonical_package_id(**id));
      }
    }
  });
  std::vector<tool::SharedTool> out;
  for (tool::SharedTool& t : loader.registry()->tools()) {
    const std::string name(t->name());
    if (offered.contains(name) && !driver_tools.contains(name)) out.push_back(std::move(t));
  }
  return out;
}

LoaderExtensionService::LoaderExtensionService(std::shared_ptr<DynamicLoader> loader, fs::path extensions_dir,
                                               std::shared_ptr<provider::ExtensionDriverExecutor> drivers)
    : loader_(std::move(loader)), extensions_dir_(std::move(extensions_dir)), drivers_(std::move(drivers)) {}

json LoaderExtensionService::list_bundle_entries(std::optional<std::string>) {
  json out = json::array();
  for (json& summary : scan_bundle_catalog(extensions_dir_)) {
    redact_secrets(summary);
    out.push_back(std::move(summary));
  }
  return out;
}

json LoaderExtensionService::list_extension_summaries() {
  json out = json::array();
  for (const auto& [id, dir] : list_installed_extensions(extensions_dir_)) {
    try {
      std::error_code ec;
      const auto text = read_file(dir / "manifest.json", ec, kConfigReadBound, Links::follow);
      if (!text) continue;
      json raw = vq::json::parse_value(*text);
      const ExtensionManifest manifest = manifest_from_value(raw);
      const auto loaded = loader_->get_loaded_extension(manifest.id);
      json summary = summarize_manifest(manifest, std::move(raw), "installed", true, loaded && loaded->is_active);
      redact_secrets(summary);
      out.push_back(std::move(summary));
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

namespace {

// An id the extension routes take: its package name, and the version when it is a coordinate.
struct ExtensionRef {
  std::string package;
  std::optional<std::string> version;
};

ExtensionRef read_extension_ref(const std::string& id) {
  const std::string name(trim(id));
  try {
    const auto [package, version] = parse_package_coordinate(name);
    return {std::string(package), std::string(version)};
  } catch (const Error&) {
    if (!is_valid_package_name(name)) throw Error("Extension '" + name + "' must match @org/pkg or @org/pkg@version");
  }
  return {name, std::nullopt};
}

// A coordinate names one version: only a loaded extension of that package at that version.
bool coordinate_is_loaded(const DynamicLoader& loader, const ExtensionRef& ref) {
  bool found = false;
  loader.visit_loaded_extensions([&](const LoadedExtension& loaded) {
    found = found || (loaded.extension_id == ref.package && loaded.manifest.version == *ref.version);
  });
  return found;
}

}  // namespace

void LoaderExtensionService::unload_extension(const std::string& id) {
  const ExtensionRef ref = read_extension_ref(id);
  if (ref.version && !coordinate_is_loaded(*loader_, ref))
    throw Error("Extension '" + std::string(trim(id)) + "' is not loaded");
  loader_->unload_extension(ref.package);
  refresh_extension_registry();
}

void LoaderExtensionService::delete_extension(const std::string& id) {
  const ExtensionRef ref = read_extension_ref(id);
  const std::string& package = ref.package;
  const std::string lowered = ascii_lower(canonical_package_id(package));
  if (lowered == kCoreExtensionId) {
    fail("PERMISSION_DENIED", "official core package @velquine.core cannot be removed");
  }
  if (lowered.starts_with("@velquine.")) fail("PERMISSION_DENIED", "official packages cannot be removed");
  // A coordinate of a version that is not the loaded one leaves the loaded extension alone.
  if (!ref.version || coordinate_is_loaded(*loader_, ref)) {
    for (const LoadedExtension& loaded : loader_->list_loaded_extensions()) {
      if (ascii_lower(canonical_package_id(loaded.extension_id)) == lowered) loader_->unload_extension(loaded.extension_id);
    }
  }
  refresh_extension_registry();
  try {
    remove_installed_extension(extensions_dir_, package);
  } catch (const Error& e) {
    // Nothing installed: already gone.
    if (!std::string_view(e.what()).starts_with("[NOT_FOUND]")) throw;
  }
}

}  // namespace vq::extension
