#include "infra/extension/bundle_previews.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/bundle_digest.hpp"
#include "domain/extension/extension_summary.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/package_id.hpp"
#include "infra/extension/bundle_archive.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PreviewTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const BundlePreview>> records;
};

PreviewTable& table() {
  static PreviewTable t;
  return t;
}

bool same_digest(const fs::path& installed, const std::string& digest) {
  std::error_code ec;
  if (!fs::is_directory(installed, ec)) return false;
  try {
    return compute_bundle_digest(installed).digest == digest;
  } catch (const std::exception&) {
    return false;
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::string new_preview_id() { return "prev_" + uuid_v4_simple(); }

json register_bundle_preview(const fs::path& extensions_dir, std::string_view source_label, const fs::path& bundle_root,
                             const std::string& id, const std::optional<BundleRef>& expected,
                             std::optional<fs::path> staging) {
  const BundleDigest digest = compute_bundle_digest(bundle_root);
  const std::optional<std::string>& text = digest.manifest_json ? digest.manifest_json : digest.bundle_json;
  if (!text) throw Error("[NOT_FOUND] source manifest not found");
  json doc = parse_manifest_document(*text);
  const ExtensionManifest manifest = manifest_from_value(doc);
  if (expected && (canonical_package_id(manifest.id) != expected->package_id ||
                   (expected->version && manifest.version != *expected->version))) {
    throw Error("[INVALID_ARGUMENT] source manifest coordinate mismatch");
  }
  const fs::path installed = extensions_dir / canonical_package_id(manifest.id);
  const bool is_installed = installed == bundle_root || same_digest(installed, digest.digest);
  json summary = summarize_manifest(manifest, std::move(doc), source_label, is_installed, false);
  const std::int64_t now = std::max<std::int64_t>(0, unix_ms());
  const std::int64_t expires = now + kPreviewLifetimeMs;
  summary["previewId"] = id;
  summary["manifestDigest"] = digest.digest;
  summary["expiresAtUnixMs"] = expires;

  auto record = std::make_shared<const BundlePreview>(
      BundlePreview{bundle_root, digest.digest, extensions_dir, expires, std::move(staging)});
  std::vector<fs::path> expired_staging;
  {
    PreviewTable& t = table();
    std::lock_guard lock(t.mu);
    for (auto it = t.records.begin(); it != t.records.end();) {
      if (it->second->expires_at_unix_ms <= now) {
        if (it->second->staging) expired_staging.push_back(*it->second->staging);
        it = t.records.erase(it);
      } else {
        ++it;
      }
    }
    t.records[id] = std::move(record);
  }
  for (const fs::path& p : expired_staging) remove_quietly(p);
  return summary;
}

std::shared_ptr<const BundlePreview> find_bundle_preview(const std::string& id) {
  PreviewTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.records.find(id);
  return it == t.records.end() ? nullptr : it->second;
}

json preview_local_bundle_source(const fs::path& extensions_dir, std::string_view source_in) {
  const std::string source(trim(source_in));
  if (source.empty()) throw Error("[INVALID_ARGUMENT] bundle source is required");
  if (source.starts_with("@")) {
    const BundleRef ref = parse_bundle_source(source);
    const auto folder = resolve_bundle_source(extensions_dir, ref);
    if (!folder) throw Error("[NOT_FOUND] bundle source '" + source + "' not found in available roots");
    return register_bundle_preview(extensions_dir, source, *folder, new_preview_id(), ref);
  }
  if (source.find("://") != std::string::npos || source.starts_with("git+") || source.starts_with("npm:")) {
    throw Error("[INVALID_ARGUMENT] synchronous preview requires a local bundle source");
  }
  if (source.starts_with("/")) {
    std::error_code ec;
    const fs::path dir = fs::canonical(source, ec);
    if (ec) throw Error("[NOT_FOUND] bundle source: " + os_error_text(ec));
    if (!fs::is_directory(dir, ec)) throw Error("[INVALID_ARGUMENT] bundle source must be a directory");
    return register_bundle_preview(extensions_dir, source, dir, new_preview_id(), std::nullopt);
  }
  throw Error("[INVALID_ARGUMENT] source must be an absolute directory or @org/pkg@version coordinate");
}

json preview_bundle_archive(const fs::path& archive, const fs::path& staging, const fs::path& extensions_dir,
                            std::string_view source_label, const std::string& preview_id,
                            const std::optional<BundleRef>& expected) {
  fs::path root;
  try {
    root = extract_bundle_archive(archive, staging);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  std::error_code ec;
  fs::remove(archive, ec);
  try {
    return register_bundle_preview(extensions_dir, source_label, root, preview_id, expected, staging);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
}

void remove_stale_preview_staging(const fs::path& staging_dir) {
  std::vector<fs::path> live;
  {
    PreviewTable& t = table();
    std::lock_guard lock(t.mu);
    for (const auto& [id, record] : t.records) {
      if (record->staging) live.push_back(*record->staging);
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(staging_dir, ec)) {
    if (std::find(live.begin(), live.end(), e.path()) == live.end()) remove_quietly(e.path());
  }
}

}  // namespace vq::extension
