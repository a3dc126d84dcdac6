#pragma once
// Where installed extensions live in the data directory D: D/cache, the extensions folder
// D/plugin/files (one folder per package, named by its canonical id; names starting with
// "." are installation staging and backups) and the versions document D/plugin/plugin.json
// ({"packages": {canonical id: version}}). Also the file primitives installation relies on.
// Every operation is a synchronous file-system call: run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vq::extension {

struct ExtensionDirs {
  std::filesystem::path cache_dir;       // D/cache
  std::filesystem::path extensions_dir;  // D/plugin/files
  friend bool operator==(const ExtensionDirs&, const ExtensionDirs&) = default;
};

// create_extension_dirs(D/cache, D/plugin/files).
ExtensionDirs prepare_extension_storage(const std::filesystem::path& data_dir);
// Creates both folders with their missing parents (an existing folder is fine). Throws
// vq::Error "Failed to create cache dir <path>: <error>" or "Failed to create extensions dir
// <path>: <error>".
ExtensionDirs create_extension_dirs(const std::filesystem::path& cache_dir,
                                    const std::filesystem::path& extensions_dir);

// The package name and optional version a request names, as views into the trimmed text:
// a coordinate @org/name@version or a bare package name. Throws vq::Error "Extension id must
// not be empty" or "plugin id '<text>' must match @org/name or @org.name".
std::pair<std::string_view, std::optional<std::string_view>> parse_extension_ref(std::string_view text);

// The data root of an extensions folder ending in plugin/files (the folder above them).
std::optional<std::filesystem::path> extensions_data_root(const std::filesystem::path& extensions_dir);
// root/plugin/plugin.json.
std::filesystem::path plugin_json_path(const std::filesystem::path& root);

// Records (version given) or forgets (none) the installed version of a package under its
// canonical id in the versions document of `extensions_dir` (kept in R/plugin/plugin.json,
// R being the data root, else the folder's parent). Other members are kept; nothing is
// written when nothing changes. Throws vq::Error: "[INVALID_ARGUMENT] extensions root has
// no parent", "cannot read extension versions: ", "[CONFLICT] invalid extension versions: ",
// "[CONFLICT] extension versions must be an object", "[CONFLICT] packages must be an
// object", or the writer's failure. A read-modify-write under the file's FileLock, which the
// settings save takes too.
void set_extension_version(const std::filesystem::path& extensions_dir, std::string_view package_name,
                           std::optional<std::string_view> version);

// Copies the tree of plain files (content and permission bits) and folders from `src` into
// `dst`. Anything else, a symbolic link included, stops the copy with vq::Error "bundle
// contains symbolic link or special file"; other failures throw vq::Error with the error
// text. What was copied before a failure stays.
void copy_dir_refusing_links(const std::filesystem::path& src, const std::filesystem::path& dst);
// rename(2); throws vq::Error with the error text.
void rename_owned_paths(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates or truncates the file and writes the bytes; throws vq::Error with the error text.
void write_file_owned_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vq::extension
