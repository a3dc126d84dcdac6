// The model settings document D/core/models.json, root settings and the user profile.
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/file_lock.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/file_settings_repository/package_rules.hpp"
#include "infra/file_settings_repository/settings_files.hpp"
#include "infra/file_settings_repository/settings_paths.hpp"

namespace vq {

namespace fs = std::filesystem;
using nlohmann::json;
using settings_files::trimmed_string;

namespace {

// Keys kept in models.json besides "categories".
constexpr const char* kStoredKeys[] = {"memoryStrategy",   "contextStrategy", "toolPolicy",
                                       "capabilityGroups", "capabilitySlots", "experts"};

// Points "defaultGroupId" at an existing primary (matched by id, else by name ignoring case)
// and fills "defaultPrimary" from it; an id that matches nothing is dropped.
void normalize_category(json& category) {
  auto gid_it = category.find("defaultGroupId");
  std::string gid = gid_it == category.end() ? std::string() : trimmed_string(*gid_it);
  if (gid.empty()) {
    category.erase("defaultGroupId");
    return;
  }
  const json* entry = nullptr;
  auto primaries = category.find("primaries");
  if (primaries != category.end() && primaries->is_array()) {
    for (const auto& p : *primaries)
      if (p.is_object() && p.contains("id") && trimmed_string(p["id"]) == gid) {
        entry = &p;
        break;
      }
    if (!entry)
      for (const auto& p : *primaries)
        if (p.is_object() && p.contains("name") && ascii_iequals(trimmed_string(p["name"]), gid)) {
          entry = &p;
          break;
        }
  }
  if (!entry) {
    category.erase("defaultGroupId");
    return;
  }
  auto field = [&](const char* key) { return entry->contains(key) ? trimmed_string((*entry)[key]) : std::string(); };
  std::string id = field("id");
  std::string provider = field("providerInstanceId"), model = field("modelId"), wire = field("wireProtocol");
  if (!id.empty()) category["defaultGroupId"] = id;
  if (!provider.empty() && !model.empty() && !wire.empty())
    category["defaultPrimary"] = json{{"providerInstanceId", provider}, {"modelId", model}, {"wireProtocol", wire}};
}

json normalize_categories(const json* categories) {
  if (!categories || categories->is_null()) return json::object();
  json out = *categories;
  if (out.is_object())
    for (auto& [name, category] : out.items())
      if (category.is_object()) normalize_category(category);
  return out;
}

// Installed package versions from D/plugin/plugin.json, keys in "@org/name" form. An install
// records its version under the dotted id ("@org.name"); a settings save writes the slashed keys it
// was shown. When both keys of one package are there, the dotted one was written after the last
// save, so it is the current version and wins, whatever the order of the keys.
json read_extension_versions(const fs::path& data_dir) {
  json out = json::object();
  auto doc = settings_files::read_json_lenient(settings_paths::plugin_json_path(data_dir));
  if (!doc || !doc->is_object()) return out;
  auto packages = doc->find("packages");
  if (packages == doc->end() || !packages->is_object()) return out;
  json dotted = json::object();
  for (const auto& [key, value] : packages->items()) {
    if (!value.is_string() || !package_rules::is_valid_version(value.get_ref<const std::string&>())) continue;
    std::string name = key;
    bool renamed = false;
    if (!(key.find('/') != std::string::npos && package_rules::is_valid_package_name(key)) && key.size() > 1 &&
        key[0] == '@') {
      std::size_t dot = key.find('.', 1);
      if (dot != std::string::npos) {
        name = key.substr(0, dot) + "/" + key.substr(dot + 1);
        renamed = true;
      }
    }
    (renamed ? dotted : out)[name] = std::string(trim(value.get_ref<const std::string&>()));
  }
  for (auto& [name, version] : dotted.items()) out[name] = std::move(version);
  return out;
}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) throw Error("SETTINGS_WRITE_FAILED: system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(ms);
}

[[noreturn]] void category_error(std::string_view detail) {
  throw Error("CATEGORY_SETTINGS_INVALID_ARGUMENT: " + std::string(detail));
}
[[noreturn]] void root_error(std::string_view detail) {
  throw Error("SPACE_SETTINGS_INVALID_ARGUMENT: " + std::string(detail));
}

bool valid_extension_versions(const json& versions) {
  auto valid_pair = [](const std::string& name, const json& version) {
    return package_rules::is_valid_package_name(name) && version.is_string() &&
           package_rules::is_valid_version(version.get_ref<const std::string&>());
  };
  for (const auto& [key, value] : versions.items()) {
    if (!key.empty() && key[0] == '@') {
      if (!valid_pair(key, value)) return false;
    } else {
      if (trim(key).empty() || !value.is_object()) return false;
      for (const auto& [name, version] : value.items())
        if (!valid_pair(name, version)) return false;
    }
  }
  return true;
}

// core/models.json as stored, parsed: the model settings document and the single stored
// settings read it alike.
json read_models_file(const fs::path& models) {
  std::error_code ec;
  auto bytes = vq::read_file(models, ec, kConfigReadBound, Links::follow);
  if (!bytes) throw Error("SETTINGS_READ_FAILED: " + os_error_text(ec));
  try {
    return settings_files::parse_json(*bytes);
  } catch (const Error& e) {
    throw Error(std::string("SETTINGS_INVALID_JSON: models.json: ") + e.what());
  }
}

}  // namespace

json normalize_model_settings(const json& document) {
  json out = json::object();
  const json* categories = nullptr;
  if (document.is_object()) {
    if (auto it = document.find("categories"); it != document.end()) categories = &*it;
  }
  out["categories"] = normalize_categories(categories);
  if (document.is_object())
    for (const char* key : kStoredKeys)
      if (auto it = document.find(key); it != document.end()) out[key] = *it;
  return out;
}

FileSettingsRepository::ModelSettingsStamps FileSettingsRepository::model_settings_stamps() const {
  return ModelSettingsStamps{file_stamp(settings_paths::models_path(data_dir_)),
                             file_stamp(settings_paths::legacy_settings_path(data_dir_)),
                             file_stamp(settings_paths::plugin_json_path(data_dir_))};
}

std::shared_ptr<const json> FileSettingsRepository::load_model_settings_document() {
  check_sticky();
  const fs::path models = settings_paths::models_path(data_dir_);
  const fs::path legacy = settings_paths::legacy_settings_path(data_dir_);
  const ModelSettingsStamps stamps = model_settings_stamps();
  {
    std::lock_guard cache_lock(cache_mutex_);
    if (cached_model_settings_ && cached_model_settings_stamps_ == stamps) return cached_model_settings_;
  }
  const bool have_models = stamps.models.regular;
  if (!have_models && stamps.legacy.regular)
    throw Error("SETTINGS_MIGRATION_REQUIRED: legacy " + legacy.string() +
                " must be migrated into core/models.json before model settings can be served");
  json doc = json::object();
  if (have_models) {
    const json parsed = read_models_file(models);
    if (parsed.is_object()) {
      if (auto it = parsed.find("categories"); it != parsed.end()) doc["categories"] = *it;
      for (const char* key : kStoredKeys)
        if (auto it = parsed.find(key); it != parsed.end()) doc[key] = *it;
    }
  }
  const json* categories = doc.contains("categories") ? &doc["categories"] : nullptr;
  doc["categories"] = normalize_categories(categories);
  doc["extensionVersions"] = read_extension_versions(data_dir_);
  auto shared = std::make_shared<const json>(std::move(doc));
  if (settled(stamps.models) && settled(stamps.legacy) && settled(stamps.plugin)) {
    std::lock_guard cache_lock(cache_mutex_);
    cached_model_settings_ = shared;
    cached_model_settings_stamps_ = stamps;
  }
  return shared;
}

json FileSettingsRepository::stored_model_setting(std::string_view key) {
  std::shared_lock lock(lock_);
  check_sticky();
  const fs::path models = settings_paths::models_path(data_dir_);
  std::error_code ec;
  if (!fs::is_regular_file(models, ec)) return nullptr;
  const json parsed = read_models_file(models);
  if (!parsed.is_object()) return nullptr;
  const auto it = parsed.find(key);
  return it == parsed.end() ? json(nullptr) : *it;
}

json FileSettingsRepository::get_model_settings() {
  std::shared_lock lock(lock_);
  return *load_model_settings_document();
}

std::shared_ptr<const json> FileSettingsRepository::shared_model_settings() {
  std::shared_lock lock(lock_);
  return load_model_settings_document();
}

std::shared_ptr<const json> FileSettingsRepository::shared_model_settings_at_once() {
  return cached_at_once(cached_model_settings_, cached_model_settings_stamps_, [this] { return model_settings_stamps(); });
}

void FileSettingsRepository::save_model_settings(const json& document) {
  std::unique_lock lock(lock_);
  save_model_settings_locked(document);
}

void FileSettingsRepository::save_model_settings_locked(const json& document) {
  check_sticky();
  std::error_code ec;
  fs::create_directories(settings_paths::core_dir(data_dir_), ec);
  if (ec) throw Error("SETTINGS_WRITE_FAILED: " + os_error_text(ec));
  settings_files::write_storage_json(settings_paths::models_path(data_dir_), normalize_model_settings(document));
  sync_extension_versions(document);
}

// Mirrors the document's "extensionVersions" into the "packages" of plugin.json. A document
// without an "extensionVersions" object leaves plugin.json alone: replacing the installed
// packages with nothing would forget every installed extension's version.
void FileSettingsRepository::sync_extension_versions(const json& document) {
  if (!document.is_object()) return;
  auto versions = document.find("extensionVersions");
  if (versions == document.end() || !versions->is_object()) return;
  json packages = json::object();
  for (const auto& [key, value] : versions->items())
    if (!key.empty() && key[0] == '@' && value.is_string()) packages[key] = value;

  const fs::path path = settings_paths::plugin_json_path(data_dir_);
  // Extension installs and removals change the same file: both under its lock.
  const FileLock lock(path);
  json doc = json::object();
  std::error_code ec;
  if (auto bytes = vq::read_file(path, ec, kConfigReadBound, Links::follow)) {
    try {
      doc = settings_files::parse_json(*bytes);
    } catch (const Error& e) {
      throw Error("failed to parse " + path.string() + ": " + e.what());
    }
    if (!doc.is_object()) doc = json::object();
  } else if (ec != std::errc::no_such_file_or_directory) {
    throw Error("failed to read " + path.string() + ": " + os_error_text(ec));
  }
  if (auto it = doc.find("packages"); it != doc.end() && *it == packages) return;
  doc["packages"] = std::move(packages);
  settings_files::write_storage_json(path, doc);
}

json FileSettingsRepository::update_category_settings(const json& patch_in) {
  if (!patch_in.is_object()) category_error("expected object");
  json patch = patch_in;
  json category_name = patch.contains("category") ? patch["category"] : json();
  patch.erase("category");
  if (!category_name.is_string() || category_name.get_ref<const std::string&>().empty())
    category_error("category is required");
  if (patch.contains("primaries") && !patch["primaries"].is_array()) category_error("primaries must be an array");
  if (patch.contains("defaultPrimary") && !patch["defaultPrimary"].is_object() && !patch["defaultPrimary"].is_null())
    category_error("defaultPrimary must be an object or null");
  for (const char* key : {"defaultGroupId", "voice"})
    if (patch.contains(key) && !patch[key].is_string() && !patch[key].is_null())
      category_error("defaultGroupId and voice must be strings or null");

  std::unique_lock lock(lock_);
  json doc = *load_model_settings_document();
  json& categories = doc["categories"];
  if (categories.is_null()) categories = json::object();
  if (!categories.is_object()) category_error("stored categories must be an object");
  // Only a missing category is created; one stored as null is no object and is refused.
  const std::string& name = category_name.get_ref<const std::string&>();
  if (!categories.contains(name)) categories[name] = json::object();
  json& category = categories[name];
  if (!category.is_object()) category_error("stored category must be an object");

  for (const char* key : {"defaultGroupId", "defaultPrimary", "primaries", "voice"}) {
    auto it = patch.find(key);
    if (it == patch.end()) continue;
    const bool is_voice = std::string_view(key) == "voice";
    if (it->is_null()) {
      if (!is_voice) category.erase(key);
    } else if (is_voice && it->get_ref<const std::string&>().empty()) {
      category.erase(key);
    } else {
      category[key] = *it;
    }
  }
  doc["updatedAtUnixMs"] = now_unix_ms();
  save_model_settings_locked(doc);
  return doc;
}

json FileSettingsRepository::update_root_settings(const json& patch) {
  static constexpr std::string_view kAllowed[] = {"memoryStrategy",  "contextStrategy", "toolPolicy", "capabilityGroups",
                                                  "capabilitySlots", "categories",      "experts",    "extensionVersions"};
  if (!patch.is_object()) root_error("expected object");
  for (const auto& [key, value] : patch.items())
    if (std::find(std::begin(kAllowed), std::end(kAllowed), key) == std::end(kAllowed))
      root_error("unsupported root setting");
  for (const auto& [key, value] : patch.items())
    if (!value.is_object() && !value.is_null()) root_error("root settings must be objects or null");
  if (auto experts = patch.find("experts"); experts != patch.end() && experts->is_object()) {
    for (const auto& [id, expert] : experts->items()) {
      if (!expert.is_object()) root_error("expert must be an object");
      auto name = expert.find("name");
      auto duty = expert.find("duty");
      if (expert.size() != 2 || name == expert.end() || duty == expert.end() || !name->is_string() ||
          trim(name->get_ref<const std::string&>()).empty() || !duty->is_string())
        root_error("expert requires a non-empty name and a string duty");
    }
  }
  if (auto versions = patch.find("extensionVersions"); versions != patch.end() && versions->is_object())
    if (!valid_extension_versions(*versions))
      root_error("extensionVersions requires @org/name keys mapped to valid version strings");

  std::unique_lock lock(lock_);
  json doc = *load_model_settings_document();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      doc.erase(key);
    else
      doc[key] = value;
  }
  doc["updatedAtUnixMs"] = now_unix_ms();
  save_model_settings_locked(doc);
  return doc;
}

json FileSettingsRepository::get_user_profile() {
  if (auto value = settings_files::read_json_lenient(settings_paths::user_profile_path(data_dir_))) return *value;
  return json{{"nickname", "VornPilot"}, {"avatar", "default"}, {"assistantName", ""}};
}

}  // namespace vq
