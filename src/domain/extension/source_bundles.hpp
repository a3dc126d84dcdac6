#pragma once
// The installed packages of an extensions folder: the package folders directly under it
// (named by their canonical package id, holding manifest.json or bundle.json with a valid id
// and version), the ordering of package versions, and the source roots where packages are
// available to install (bundled with the daemon or named by the user) with their catalogue. Synchronous file-system reads only:
// run them on the blocking pool.
#include <compare>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::extension {

struct ExtensionManifest;

struct PackageFolderEntry {
  std::string id;          // the manifest's id, trimmed, as written
  std::string version;     // the manifest's version, trimmed
  std::string coordinate;  // id@version
  std::filesystem::path path;
  friend bool operator==(const PackageFolderEntry&, const PackageFolderEntry&) = default;
};

// The package folders directly under `folder`, sorted by id and then version (byte order).
// Folders that do not look like packages are skipped silently; a missing folder lists nothing.
std::vector<PackageFolderEntry> scan_installed_packages(const std::filesystem::path& folder);

// The folder of the package whose declared id equals `package_id` byte for byte. Throws
// vq::Error "[NOT_FOUND] installed plugin '<id>' not found".
std::filesystem::path find_installed_extension(const std::filesystem::path& extensions_dir,
                                               std::string_view package_id);

// (package id, folder) of every installed package, by id.
std::vector<std::pair<std::string, std::filesystem::path>> list_installed_extensions(
    const std::filesystem::path& extensions_dir);

// The trusted places bundled packages are looked for, canonical, existing, de-duplicated,
// in this order: each entry of VELQUINE_EXTENSION_ROOTS (":"-separated, named by the user),
// then for the folder of the running executable and its parent F: F/plugin/files,
// F/resources/plugin/files, F/Resources/plugin/files, F/extensions, F/resources/extensions,
// F/Resources/extensions; last `extensions_dir` itself. The working directory and further
// ancestors are never searched: whoever controls them must not be able to plant a package
// that is seeded or installed as bundled.
std::vector<std::filesystem::path> extension_source_roots(const std::filesystem::path& extensions_dir);

// The manifest document of a package folder ("manifest.json", else "bundle.json"), checked
// by parse_manifest_document. Throws vq::Error "[NOT_FOUND] source manifest not found",
// "[INVALID_ARGUMENT] unreadable manifest: ..." or the document check's message.
nlohmann::json read_source_manifest(const std::filesystem::path& package_dir);
// read_source_manifest, then the typed manifest (manifest_from_value).
ExtensionManifest load_source_manifest(const std::filesystem::path& package_dir);

struct BundleRef {
  std::string package_id;  // canonical
  std::optional<std::string> version;
};
// A package coordinate or a plain package id. Throws vq::Error "plugin id '<text>' must match
// @org/name or @org.name".
BundleRef parse_bundle_source(std::string_view text);

// The source folder of a package under the source roots: the requested version exactly, or
// the greatest version (the earlier root on a tie); nullopt when none. Throws vq::Error
// ("[NOT_FOUND] source: ...", "[INVALID_ARGUMENT] bundle coordinate escapes source root",
// "[INVALID_ARGUMENT] source manifest coordinate mismatch", or the manifest's error) at the
// first bad candidate.
std::optional<std::filesystem::path> resolve_bundle_source(const std::filesystem::path& extensions_dir,
                                                           const BundleRef& ref);

// Installed packages merged with those available under the source roots, as extension
// summaries with "installed", "installedVersion", "availableVersion" and "updateAvailable",
// in package-id order. An inconsistent installed package throws vq::Error; invalid source
// packages are skipped with a warning.
std::vector<nlohmann::json> scan_bundle_catalog(const std::filesystem::path& extensions_dir);

// Semantic versions by major, minor, patch, then pre-release (none is greater); build metadata
// does not count. A version that parses is greater than one that does not; two that do not
// compare as text.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace vq::extension
