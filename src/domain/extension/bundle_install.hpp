#pragma once
// Installing a bundle folder as the one installed version of its package in the extensions
// folder, replacing an earlier version so that a failure, or a kill at any point, leaves the
// old version or the new one in place: the copy is made in a staging folder beside the target,
// the old folder is kept as a backup until the new one is committed, and start-up puts a
// backup back when its target is missing. Synchronous file-system work: run it on the
// blocking pool, one installation at a time.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/extension/extension_storage.hpp"

namespace vq::extension {

// Activates an installed package folder in the running daemon; throws on failure.
using ExtensionLoadFn = std::function<void(const std::filesystem::path&)>;

// Installs `bundle_dir` as `requested_ref` (a package name or coordinate), provided its
// bundle digest still equals `expected_digest`. With `loader`, the package is loaded from its
// installed folder and the installation is taken back when that fails. Throws vq::Error with
// the failing step's message; the previous version is then still installed.
void install_bundle_dir(const ExtensionDirs& dirs, const std::filesystem::path& bundle_dir,
                        std::string_view requested_ref, std::string_view expected_digest,
                        const ExtensionLoadFn* loader = nullptr);

// The packages that ship with the daemon and are seeded at start.
inline constexpr std::string_view kCoreExtensionPackage = "@velquine.core";
inline constexpr std::string_view kOpenAiCompatiblePackage = "@velquine.openai-compatible";

// Makes sure the newest version of `package_id` found under the source roots (other than the
// extensions folder) is installed in `data_dir`. Returns the version it installed; nullopt when
// nothing was to do (no candidate, or the installed copy is as new). Throws vq::Error.
std::optional<std::string> seed_bundled_extension(const std::filesystem::path& data_dir, std::string_view package_id);
inline std::optional<std::string> seed_core_extension(const std::filesystem::path& data_dir) {
  return seed_bundled_extension(data_dir, kCoreExtensionPackage);
}

// Finishes what a killed installation left in `extensions_dir`: a backup whose package folder
// is missing is put back; other backups and staging folders are removed. Returns the ids of
// the packages put back. Never throws.
std::vector<std::string> recover_interrupted_installs(const std::filesystem::path& extensions_dir);

}  // namespace vq::extension
