#include "domain/extension/bundle_install.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/bundle_digest.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/skill_cache.hpp"
#include "domain/extension/source_bundles.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "velquined_domain::extension::install";

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

fs::path canonical_or_throw(const fs::path& p, std::string_view prefix = {}) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) throw Error(std::string(prefix) + os_error_text(ec));
  return c;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void rename_quietly(const fs::path& from, const fs::path& to) {
  try {
    rename_owned_paths(from, to);
  } catch (const std::exception&) {
  }
}

std::string replace_chars(std::string s, std::string_view chars) {
  for (char& c : s) {
    if (chars.find(c) != std::string_view::npos) c = '_';
  }
  return s;
}

// T and its ancestors below E must be plain folders that stay inside E.
void check_target_path(const fs::path& target, const fs::path& extensions_dir, const fs::path& canonical_e) {
  for (fs::path p = target; p != extensions_dir && p.has_relative_path() && p != p.parent_path();
       p = p.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (st.type() == fs::file_type::symlink) {
      throw Error("[INVALID_ARGUMENT] installed extension path contains a symbolic link");
    }
    if (!inside(canonical_or_throw(p), canonical_e)) {
      throw Error("[INVALID_ARGUMENT] installed extension path escapes storage root");
    }
  }
}

// Takes back an activation that failed: the previous version (if any) is put back and the
// versions document follows what is in the package folder again.
[[noreturn]] void undo_activation(const fs::path& extensions_dir, const fs::path& target,
                                  const std::optional<fs::path>& backup, std::string_view package,
                                  const std::string& load_error) {
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) throw Error(load_error + "; cannot remove failed installation: " + os_error_text(ec));
  if (backup) {
    try {
      rename_owned_paths(*backup, target);
    } catch (const std::exception& e) {
      throw Error(load_error + "; cannot restore previous installation: " + e.what());
    }
  }
  std::optional<std::string> previous;
  try {
    previous = load_source_manifest(target).version;
  } catch (const std::exception&) {
  }
  try {
    set_extension_version(extensions_dir, package, previous);
  } catch (const std::exception& e) {
    throw Error(load_error + "; cannot restore previous package binding: " + e.what());
  }
  throw Error(load_error);
}

}  // namespace

void install_bundle_dir(const ExtensionDirs& dirs, const fs::path& bundle_dir, std::string_view requested_ref,
                        std::string_view expected_digest, const ExtensionLoadFn* loader) {
  const auto [ref_name, ref_version] = parse_extension_ref(requested_ref);
  const std::string package(ref_name);
  const ExtensionManifest manifest = load_source_manifest(bundle_dir);
  if (manifest.id != package || (ref_version && manifest.version != *ref_version)) {
    throw Error("[INVALID_ARGUMENT] source manifest does not match requested coordinate");
  }
  const std::string version = manifest.version;
  const fs::path& e = dirs.extensions_dir;
  const std::string canonical_id = canonical_package_id(package);
  const fs::path target = e / canonical_id;
  const fs::path canonical_e = canonical_or_throw(e);
  check_target_path(target, e, canonical_e);
  const fs::path canonical_bundle = canonical_or_throw(bundle_dir, "[NOT_FOUND] source: ");
  const fs::path canonical_target = canonical_e / canonical_id;
  if (canonical_target != canonical_bundle && inside(canonical_target, canonical_bundle)) {
    throw Error("[INVALID_ARGUMENT] target installation directory cannot be inside source bundle");
  }

  if (exists_no_follow(target) && canonical_or_throw(target) == canonical_bundle) {
    // The installed copy itself: nothing to copy, only the version and the activation.
    if (compute_bundle_digest(canonical_bundle).digest != expected_digest) {
      throw Error("[CONFLICT] bundle source changed since preview");
    }
    set_extension_version(e, package, version);
    if (loader) {
      (*loader)(target);
    } else {
      invalidate_skill_caches();
    }
    return;
  }
  if (inside(canonical_bundle, canonical_target)) {
    throw Error("Source directory " + shown(bundle_dir) + " cannot be inside target directory " + shown(target));
  }
  {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      throw Error("Failed to create extension package dir " + shown(target.parent_path()) + ": " + os_error_text(ec));
    }
  }
  const fs::path staging = e / (".tmp_install_" + replace_chars(package, "/@.") + "_" + replace_chars(version, ".") +
                                "_" + uuid_v4_simple());
  try {
    copy_dir_refusing_links(bundle_dir, staging);
  } catch (const std::exception& err) {
    remove_quietly(staging);
    throw Error("Failed to copy extension bundle from " + shown(bundle_dir) + " to staging dir: " + err.what());
  }
  std::optional<fs::path> backup;
  try {
    const ExtensionManifest staged = load_source_manifest(staging);
    if (staged.id != package || staged.version != version) throw Error("[CONFLICT] manifest changed during installation");
    if (compute_bundle_digest(staging).digest != expected_digest) {
      throw Error("[CONFLICT] source changed during installation");
    }
    std::error_code ec;
    if (!fs::is_regular_file(staging / "manifest.json", ec)) {
      try {
        rename_owned_paths(staging / "bundle.json", staging / "manifest.json");
      } catch (const std::exception& err) {
        throw Error(std::string("cannot prepare extension manifest for loading: ") + err.what());
      }
    }
    if (exists_no_follow(target)) {
      const fs::path b = e / (".backup_" + uuid_v4_simple());
      try {
        rename_owned_paths(target, b);
      } catch (const std::exception& err) {
        throw Error(std::string("cannot preserve previous extension version: ") + err.what());
      }
      backup = b;
    }
    try {
      rename_owned_paths(staging, target);
    } catch (const std::exception& err) {
      if (backup) rename_quietly(*backup, target);
      backup.reset();
      throw Error(std::string("cannot commit extension installation: ") + err.what());
    }
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  try {
    set_extension_version(e, package, version);
  } catch (...) {
    remove_quietly(target);
    if (backup) rename_quietly(*backup, target);
    throw;
  }
  if (loader) {
    try {
      (*loader)(target);
    } catch (const std::exception& err) {
      undo_activation(e, target, backup, package, err.what());
    }
  }
  if (backup) remove_quietly(*backup);
  if (!loader) invalidate_skill_caches();
}

std::optional<std::string> seed_bundled_extension(const fs::path& data_dir, std::string_view package_id) {
  const ExtensionDirs dirs = prepare_extension_storage(data_dir);
  const fs::path& e = dirs.extensions_dir;
  std::error_code ec;
  const fs::path canonical_e = fs::canonical(e, ec);
  const bool have_canonical_e = !ec;
  const std::string canonical_id = canonical_package_id(package_id);

  std::optional<fs::path> best;
  std::string best_version;
  for (const fs::path& root : extension_source_roots(e)) {
    if (root == e || (have_canonical_e && root == canonical_e)) continue;
    const fs::path candidate = root / canonical_id;
    if (!fs::is_directory(candidate, ec)) continue;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || !inside(canonical, root)) continue;
    std::optional<ExtensionManifest> manifest;
    try {
      manifest = load_source_manifest(canonical);
    } catch (const std::exception& err) {
      log::warn(kLogTarget, "skipping invalid bundled core extension candidate",
                {{"path", shown(candidate)}, {"error", err.what()}});
      continue;
    }
    if (canonical_package_id(manifest->id) != canonical_id) continue;
    if (!best || compare_versions(manifest->version, best_version) > 0) {
      best = canonical;
      best_version = manifest->version;
    }
  }
  if (!best) return std::nullopt;

  try {
    const ExtensionManifest installed = load_source_manifest(e / canonical_id);
    if (canonical_package_id(installed.id) == canonical_id && compare_versions(best_version, installed.version) <= 0) {
      set_extension_version(e, installed.id, installed.version);
      return std::nullopt;
    }
  } catch (const Error&) {
    // Not installed, or unreadable: the bundled copy replaces it.
  }
  const std::string digest = compute_bundle_digest(*best).digest;
  const ExtensionManifest source = load_source_manifest(*best);
  install_bundle_dir(dirs, *best, source.id + "@" + best_version, digest);
  return best_version;
}

std::vector<std::string> recover_interrupted_installs(const fs::path& extensions_dir) {
  std::vector<std::string> restored;
  std::error_code ec;
  std::vector<fs::path> backups;
  fs::directory_iterator it(extensions_dir, ec);
  if (ec) return restored;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.starts_with(".tmp_install_") || name.starts_with(".remove_")) {
      remove_quietly(it->path());
    } else if (name.starts_with(".backup_")) {
      backups.push_back(it->path());
    }
  }
  std::sort(backups.begin(), backups.end());
  for (const fs::path& backup : backups) {
    try {
      const ExtensionManifest manifest = load_source_manifest(backup);
      const std::string id = canonical_package_id(manifest.id);
      const fs::path target = extensions_dir / id;
      if (is_valid_package_name(manifest.id) && !exists_no_follow(target)) {
        rename_owned_paths(backup, target);
        set_extension_version(extensions_dir, manifest.id, manifest.version);
        log::warn(kLogTarget, "restored extension from interrupted installation",
                  {{"extension", manifest.id}, {"version", manifest.version}});
        restored.push_back(manifest.id);
        continue;
      }
      // The new version was committed: keep the versions document in step with it.
      const ExtensionManifest current = load_source_manifest(target);
      set_extension_version(extensions_dir, current.id, current.version);
    } catch (const std::exception& err) {
      log::warn(kLogTarget, "cannot recover interrupted installation",
                {{"path", shown(backup)}, {"error", err.what()}});
      continue;
    }
    remove_quietly(backup);
  }
  return restored;
}

}  // namespace vq::extension
