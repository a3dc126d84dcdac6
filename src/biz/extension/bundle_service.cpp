#include "biz/extension/bundle_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "biz/extension/dynamic_loader.hpp"
#include "biz/extension/extension_host.hpp"
#include "common/error.hpp"
#include "common/fs/file_lock.hpp"
#include "common/fs/json_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/bundle_digest.hpp"
#include "domain/extension/bundle_install.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/secret_redaction.hpp"
#include "domain/extension/skill_cache.hpp"
#include "infra/extension/bundle_previews.hpp"
#include "infra/extension/extension_registry.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBundleLogTarget = "velquined_biz::extension::bundles";

std::string text_member(const json& body, std::string_view key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : "";
}

// Both sides are lower-cased in full (Unicode), so "über" finds "Über".
bool contains_lowered(const json& summary, std::string_view key, const std::string& needle) {
  auto it = summary.find(key);
  return it != summary.end() && it->is_string() &&
         to_lower(it->get_ref<const std::string&>()).find(needle) != std::string::npos;
}

// Merges the registry's packages into the local catalogue (package id -> summary).
void merge_registry(std::map<std::string, json>& catalog, const std::vector<RegistryPackage>& packages) {
  for (const RegistryPackage& pkg : packages) {
    auto it = catalog.find(pkg.id);
    if (it == catalog.end()) {
      catalog.emplace(pkg.id, registry_package_summary(*pkg.document));
      continue;
    }
    json& s = it->second;
    const bool installed = s.value("installed", json(false)) == json(true);
    const std::string available = s.value("availableVersion", json("")).is_string() ? s["availableVersion"].get<std::string>() : "";
    const auto order = compare_versions(pkg.version, available);
    if (!installed && order > 0) {
      s = registry_package_summary(*pkg.document);
    } else if (order >= 0) {
      const std::string installed_version =
          s.value("installedVersion", json("")).is_string() ? s["installedVersion"].get<std::string>() : "";
      s["availableVersion"] = pkg.version;
      s["remoteArchiveUrl"] = pkg.archive_url;
      s["remoteSha256"] = pkg.sha256 ? json(*pkg.sha256) : json();
      s["archiveSize"] = pkg.size ? json(*pkg.size) : json();
      if (pkg.official) s["official"] = true;
      if (installed) s["updateAvailable"] = compare_versions(pkg.version, installed_version) > 0;
    }
  }
}

json member_or(const json& doc, std::initializer_list<const char*> keys, json fallback) {
  if (doc.is_object()) {
    for (const char* key : keys) {
      if (auto it = doc.find(key); it != doc.end()) return *it;
    }
  }
  return fallback;
}

json listing_entry(const std::string& id, const json& doc, const std::optional<ExtensionManifest>& manifest,
                   const std::optional<LoadedExtension>& loaded) {
  const auto text_or = [&](const char* key, json fallback) {
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key] : fallback;
  };
  json name = manifest ? json(manifest->name) : text_or("name", id);
  json version = manifest ? json(manifest->version) : text_or("version", "0.1.0");
  json description = manifest ? (manifest->description ? json(*manifest->description) : json()) : text_or("description", nullptr);
  json author = manifest ? (manifest->author ? json(*manifest->author) : json()) : text_or("author", nullptr);
  std::uint64_t tools = manifest ? manifest->tools.size()
                                 : (doc.is_object() && doc.contains("tools") && doc["tools"].is_array() ? doc["tools"].size() : 0);
  const json loaded_tools = loaded ? json(loaded->loaded_tools) : json::array();
  const json loaded_skills = loaded ? json(loaded->loaded_skills) : json::array();
  if (tools == 0) tools = loaded_tools.size();
  const bool active = loaded && loaded->is_active;
  json entry{{"id", id},
             {"name", name.is_string() && !name.get<std::string>().empty() ? name : json(id)},
             {"version", version},
             {"description", description},
             {"author", author},
             {"is_active", active},
             {"isActive", active},
             {"tools_count", tools},
             {"toolsCount", tools},
             {"settings", member_or(doc, {"settings"}, nullptr)},
             {"connectors", member_or(doc, {"connectors"}, json::array())},
             {"messageChannels", member_or(doc, {"messageChannels", "message_channels"}, json::array())},
             {"eventChannels", member_or(doc, {"eventChannels", "event_channels"}, json::array())},
             {"loaded_tools", loaded_tools},
             {"loadedTools", loaded_tools},
             {"loaded_skills", loaded_skills},
             {"loadedSkills", loaded_skills}};
  redact_secrets(entry);
  return entry;
}

}  // namespace

json BundleService::extension_listing() {
  json out = json::array();
  std::vector<std::string> seen;
  const std::vector<LoadedExtension> loaded_all = loader_->list_loaded_extensions();
  const auto loaded_of = [&](const std::string& id) -> std::optional<LoadedExtension> {
    for (const LoadedExtension& l : loaded_all) {
      if (l.extension_id == id) return l;
    }
    return std::nullopt;
  };
  for (const auto& [id, dir] : list_installed_extensions(dirs_.extensions_dir)) {
    seen.push_back(id);
    json doc;
    std::optional<ExtensionManifest> manifest;
    try {
      doc = read_source_manifest(dir);
      manifest = manifest_from_value(doc);
    } catch (const std::exception&) {
    }
    out.push_back(listing_entry(id, doc, manifest, loaded_of(id)));
  }
  for (const LoadedExtension& l : loaded_all) {
    if (std::find(seen.begin(), seen.end(), l.extension_id) != seen.end()) continue;
    out.push_back(listing_entry(l.extension_id, manifest_to_value(l.manifest), l.manifest, l));
  }
  return out;
}

BundleService::BundleService(std::shared_ptr<DynamicLoader> loader, std::shared_ptr<LoaderExtensionService> extensions,
                             ExtensionDirs dirs)
    : loader_(std::move(loader)), extensions_(std::move(extensions)), dirs_(std::move(dirs)) {}

json BundleService::list(const std::string& search) {
  std::map<std::string, json> catalog;
  for (json& s : scan_bundle_catalog(dirs_.extensions_dir)) {
    const std::string id = canonical_package_id(s.value("id", ""));
    catalog[id] = std::move(s);
  }
  // A machine without internet still lists what it holds: an unreachable registry offers nothing.
  try {
    merge_registry(catalog, *fetch_registry_index());
  } catch (const Error& e) {
    log::warn(kBundleLogTarget, "extension registry unavailable; listing local bundles only", {{"error", e.what()}});
  }
  const std::string needle = to_lower(trim(search));
  json out = json::array();
  for (auto& [id, summary] : catalog) {
    if (!needle.empty() && !contains_lowered(summary, "id", needle) && !contains_lowered(summary, "name", needle) &&
        !contains_lowered(summary, "description", needle)) {
      continue;
    }
    redact_secrets(summary);
    out.push_back(std::move(summary));
  }
  return out;
}

json BundleService::download_and_preview(const std::string& url, const std::optional<std::string>& sha256,
                                         const std::optional<BundleRef>& expected) {
  const fs::path base = dirs_.cache_dir / "bundles";
  std::error_code ec;
  fs::create_directories(base / "staging", ec);
  if (ec) throw Error("[STORAGE] cannot create bundle cache directory: " + os_error_text(ec));
  // The partial download lies beside the folder it is unpacked into; both go at the next start.
  const std::string id = uuid_v4_simple();
  const fs::path part = base / "staging" / (id + ".tar.gz.part");
  download_bundle_archive_file(url, part, sha256);
  try {
    return preview_bundle_archive(part, base / "staging" / id, dirs_.extensions_dir, url, new_preview_id(), expected);
  } catch (...) {
    fs::remove(part, ec);
    throw;
  }
}

namespace {

// A source naming no package is the caller's mistake.
BundleRef requested_bundle(const std::string& source) {
  try {
    return parse_bundle_source(source);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::other) throw;
    throw Error(std::string("[INVALID_ARGUMENT] ") + e.what());
  }
}

}  // namespace

json BundleService::preview(const std::string& source_in) {
  const std::string source(trim(source_in));
  json result;
  if (source.find("://") != std::string::npos) {
    check_bundle_url(source);
    // The index only lends the archive its digest when it lists the address. One that cannot
    // be read lists nothing: the address given still downloads.
    RegistryIndex index;
    try {
      index = fetch_registry_index();
    } catch (const Error& e) {
      log::warn("velquined_biz::bundles", "registry index unavailable for a bundle address", {{"error", e.what()}});
    }
    std::optional<std::string> sha256;
    for (std::size_t i = 0; index && i < index->size(); ++i) {
      if ((*index)[i].archive_url == source) {
        sha256 = (*index)[i].sha256;
        break;
      }
    }
    result = download_and_preview(source, sha256, std::nullopt);
  } else if (!source.starts_with("@")) {
    result = preview_local_bundle_source(dirs_.extensions_dir, source);
  } else {
    // Every way a package preview is made is answered below, with its secrets masked.
    result = [&]() -> json {
      const BundleRef ref = requested_bundle(source);
      const auto local = resolve_bundle_source(dirs_.extensions_dir, ref);
      std::optional<std::string> local_version;
      if (local) local_version = load_source_manifest(*local).version;
      if (local && ref.version) return preview_local_bundle_source(dirs_.extensions_dir, source);
      const RegistryPackage* chosen = nullptr;
      // An index that cannot be read offers no package: a local bundle still previews, and
      // without one the source is not found.
      RegistryIndex index;
      try {
        index = fetch_registry_index();
      } catch (const Error& e) {
        log::warn(kBundleLogTarget, "extension registry unavailable; previewing local bundles only",
                  {{"error", e.what()}});
      }
      if (index) {
        for (const RegistryPackage& pkg : *index) {
          if (pkg.id != ref.package_id || (ref.version && pkg.version != *ref.version)) continue;
          if (!chosen || compare_versions(pkg.version, chosen->version) >= 0) chosen = &pkg;
        }
      }
      if (chosen && (!local || compare_versions(chosen->version, *local_version) > 0)) {
        check_archive_url(chosen->archive_url);
        return download_and_preview(chosen->archive_url, chosen->sha256, ref);
      }
      if (local) return register_bundle_preview(dirs_.extensions_dir, source, *local, new_preview_id(), ref);
      throw Error("[NOT_FOUND] bundle source '" + source + "' not found in available roots");
    }();
  }
  redact_secrets(result);
  return result;
}

json BundleService::install(const json& body) {
  std::unique_lock lock(install_lock_);
  if (text_member(body, "previewId").empty()) {
    throw Error("[INVALID_ARGUMENT] valid previewId is required; preview the bundle before installing");
  }
  // The id is looked up as sent: blanks around it name another (unknown) preview.
  const auto record = find_bundle_preview(body.at("previewId").get<std::string>());
  if (!record) throw Error("[INVALID_ARGUMENT] preview not found or expired; preview the source again");
  if (unix_ms() >= record->expires_at_unix_ms) throw Error("[INVALID_ARGUMENT] preview expired; preview the source again");
  if (record->storage_root != dirs_.extensions_dir) {
    throw Error("[INVALID_ARGUMENT] preview belongs to another storage root");
  }
  const ExtensionManifest manifest = load_source_manifest(record->bundle_root);
  const std::string digest = compute_bundle_digest(record->bundle_root).digest;
  if (digest != record->manifest_digest ||
      (body.contains("manifestDigest") && body["manifestDigest"].is_string() &&
       body["manifestDigest"].get<std::string>() != record->manifest_digest)) {
    throw Error("[CONFLICT] bundle source changed since preview");
  }
  std::string requested = text_member(body, "bundleId");
  if (requested.empty()) requested = text_member(body, "id");
  if (!requested.empty()) {
    std::optional<BundleRef> ref;
    try {
      ref = parse_bundle_source(requested);
    } catch (const Error&) {
    }
    if (!ref || ascii_lower(ref->package_id) != ascii_lower(canonical_package_id(manifest.id)) ||
        (ref->version && *ref->version != manifest.version)) {
      throw Error("[INVALID_ARGUMENT] requested bundle does not match source manifest");
    }
  }
  const ExtensionLoadFn load = [this](const fs::path& dir) { loader_->load_extension_dir(dir); };
  install_bundle_dir(dirs_, record->bundle_root, manifest.id + "@" + manifest.version, record->manifest_digest, &load);
  if (extensions_) extensions_->refresh_extension_registry();
  invalidate_registry_index_cache();
  return json{{"bundleId", manifest.id},
              {"coordinate", manifest.id + "@" + manifest.version},
              {"errorMessage", nullptr},
              {"installedCommitSha", nullptr},
              {"manifestDigest", record->manifest_digest},
              {"success", true},
              {"version", manifest.version}};
}

std::pair<unsigned, json> BundleService::remove(const json& body) {
  std::string id;
  if (body.is_object() && body.contains("bundleId")) {
    id = text_member(body, "bundleId");
  } else {
    id = text_member(body, "id");
  }
  if (id.empty()) return bundle_remove_answer("", "[INVALID_ARGUMENT] bundleId is required");
  BundleRef ref;
  try {
    ref = parse_bundle_source(id);
  } catch (const Error& e) {
    return bundle_remove_answer(id, std::string("[INVALID_ARGUMENT] ") + e.what());
  }
  const std::string lowered = ascii_lower(ref.package_id);
  if (lowered == "@velquine.core") {
    return bundle_remove_answer(id, "[PERMISSION_DENIED] official core package @velquine.core cannot be removed");
  }
  if (lowered.starts_with("@velquine.")) {
    return bundle_remove_answer(id, "[PERMISSION_DENIED] official packages cannot be removed");
  }
  try {
    // The first extension that cannot be unloaded ends the removal; the later ones stay loaded.
    for (const LoadedExtension& loaded : loader_->list_loaded_extensions()) {
      if (ascii_lower(canonical_package_id(loaded.extension_id)) == lowered) {
        loader_->unload_extension(loaded.extension_id);
      }
    }
  } catch (const Error& e) {
    return bundle_remove_answer(id, e.what());
  }
  if (extensions_) extensions_->refresh_extension_registry();
  try {
    std::string installed_id = ref.package_id;
    for (const PackageFolderEntry& e : scan_installed_packages(dirs_.extensions_dir)) {
      if (ascii_lower(canonical_package_id(e.id)) == lowered) installed_id = e.id;
    }
    // Removed before (only the removal record still lists it): nothing is installed now.
    if (!remove_installed_extension(dirs_.extensions_dir, installed_id)) {
      return bundle_remove_answer(id,
                                  "[NOT_FOUND] extension '" + canonical_package_id(installed_id) + "' is not installed");
    }
  } catch (const Error& e) {
    return bundle_remove_answer(id, e.what());
  }
  invalidate_registry_index_cache();
  return bundle_remove_answer(id, std::nullopt);
}

std::pair<unsigned, json> bundle_remove_answer(const std::string& id, const std::optional<std::string>& error) {
  const unsigned status = error ? static_cast<unsigned>(classify_http_error(*error).status) : 200;
  return {status, json{{"bundleId", id}, {"errorMessage", error ? json(*error) : json()}, {"success", !error}}};
}

namespace {

constexpr std::string_view kRemovedRecord = ".removed.json";

// The packages of the removal record; a missing or malformed record (not an array of texts
// throughout) lists none, and the next removal writes a fresh one.
std::vector<std::string> read_removed_record(const fs::path& extensions_dir) {
  std::error_code ec;
  auto text = read_file(extensions_dir / kRemovedRecord, ec, kConfigReadBound, Links::follow);
  if (!text) return {};
  const json doc = vq::json::parse_value_or_discarded(*text);
  if (!doc.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& v : doc) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

bool same_package(std::string_view a, std::string_view b) {
  return ascii_lower(canonical_package_id(a)) == ascii_lower(canonical_package_id(b));
}

}  // namespace

bool remove_installed_extension(const fs::path& extensions_dir, std::string_view package) {
  // Removals run side by side: each reads, extends and writes the record under its lock.
  const FileLock record_lock(extensions_dir / kRemovedRecord);
  std::vector<std::string> removed = read_removed_record(extensions_dir);
  const bool recorded =
      std::any_of(removed.begin(), removed.end(), [&](const std::string& id) { return same_package(id, package); });
  fs::path dir;
  try {
    dir = find_installed_extension(extensions_dir, package);
  } catch (const Error& e) {
    if (!std::string_view(e.what()).starts_with("[NOT_FOUND]")) throw;
    // A package folder whose manifest is missing or broken is still the package's: it goes too.
    std::error_code ec;
    dir = extensions_dir / canonical_package_id(package);
    if (!fs::is_directory(dir, ec)) {
      if (recorded) return false;
      throw Error("[NOT_FOUND] extension '" + canonical_package_id(package) + "' is not installed");
    }
  }
  const fs::path doomed = extensions_dir / (".remove_" + uuid_v4_simple());
  try {
    rename_owned_paths(dir, doomed);
  } catch (const Error& e) {
    throw Error("failed to remove extension '" + canonical_package_id(package) + "': " + e.what());
  }
  if (!recorded) {
    removed.push_back(canonical_package_id(package));
    try {
      write_json_file_atomically(extensions_dir / kRemovedRecord, json(removed));
    } catch (const std::exception&) {
      // The package is gone either way; the record only remembers it.
    }
  }
  try {
    set_extension_version(extensions_dir, package, std::nullopt);
  } catch (const std::exception& e) {
    // The package is gone: a version record that cannot be rewritten does not undo that.
    log::warn(kBundleLogTarget, "failed to forget a removed extension's version",
              {{"package", canonical_package_id(package)}, {"error", e.what()}});
  }
  invalidate_skill_caches();
  std::error_code ec;
  fs::remove_all(doomed, ec);
  return true;
}

}  // namespace vq::extension
