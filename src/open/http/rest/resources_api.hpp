#pragma once
// The project resource routes: the bytes of a file an agent refers to (with entity tags and a
// 50 MiB ceiling) and its description with the images beside it. Which paths may be served is
// the agent workspace resolver's decision; this module is its HTTP face.
#include "open/http/server/router.hpp"

#include <string>
#include <string_view>

namespace vq::http {

inline constexpr std::uint64_t kResourceReadLimit = 52'428'800;
inline constexpr std::size_t kResourceSiblingLimit = 500;

RouteSet resources_api_routes();

// Natural order of names: digit runs compare as numbers (then fewer leading zeros first), other
// bytes with ASCII letters lower-cased.
bool natural_less(std::string_view a, std::string_view b) noexcept;
// The path of a sibling named `name`, in the form of the request path.
std::string sibling_request_path(std::string_view request_path, std::string_view name);
// True when an If-None-Match value matches the entity tag (given with its quotes).
bool if_none_match_hits(std::string_view header, std::string_view etag);

}  // namespace vq::http
