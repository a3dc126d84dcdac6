#pragma once
// The installed packages of an extensions folder: the package folders directly under it
// (named by their canonical package id, holding manifest.json or bundle.json with a valid id
// and version), and the ordering of package versions. Synchronous file-system reads only:
// run them on the blocking pool.
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::extension {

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

// Semantic versions by major, minor, patch, then pre-release (none is greater); build metadata
// does not count. A version that parses is greater than one that does not; two that do not
// compare as text.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace vq::extension
