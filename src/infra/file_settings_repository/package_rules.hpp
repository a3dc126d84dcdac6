#pragma once
// Package-name and version grammar of installed extensions, as the model settings document
// checks its "extensionVersions" against them.
#include <string_view>

namespace vq::package_rules {

// "@org/name" or "@org.name": at most 128 bytes, no "..", segments of ASCII letters, digits,
// "-", "." and "_" that start with a letter or digit.
bool is_valid_package_name(std::string_view text);
// 1 to 64 bytes: three dot-separated digit runs, then optionally "-" pre-release and "+"
// build, each made of dot-separated identifiers of ASCII letters, digits and "-".
bool is_valid_version(std::string_view text);

}  // namespace vq::package_rules
