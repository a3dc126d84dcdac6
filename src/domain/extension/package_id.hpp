#pragma once
// Names of extension packages and of what they declare: package names (@org/name or
// @org.name), coordinates (@org/name@version), scoped resource ids (@org.name:res or
// @org/name/res) and versions. Pure functions over text, callable from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vq::extension {

bool is_valid_package_name(std::string_view text) noexcept;
bool is_valid_resource_name(std::string_view text) noexcept;
bool is_valid_version(std::string_view text) noexcept;

// (package name, resource name), views into `text` with surrounding white space removed.
// Throws vq::Error with "resource id '<text>' must match @org/name/resource.name or
// @package:resource.name" (no bracketed code; callers add one when they need it).
std::pair<std::string_view, std::string_view> parse_scoped_resource_id(std::string_view text);

// (package name, version), views into the trimmed `text`. Throws vq::Error with the
// "coordinate", "plugin id" or "invalid version segment" message.
std::pair<std::string_view, std::string_view> parse_package_coordinate(std::string_view text);

// The dotted form under which packages are compared and stored: @org/name -> @org.name
// (only the first "/" is replaced); any other text is returned unchanged.
std::string canonical_package_id(std::string_view text);

// base / <canonical id of the trimmed name>. The id always lands as a single folder name
// directly below `base`: separators in it become "_", and ".", ".." or an empty id become
// "_", so no name can point outside `base`.
std::filesystem::path get_package_dir(const std::filesystem::path& base, std::string_view package_name);

}  // namespace vq::extension
