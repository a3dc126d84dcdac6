#pragma once
// Which requests a web page may have sent on someone else's behalf. A browser lets any page
// send requests to the loopback daemon; the daemon answers only pages it served to itself
// (loopback http(s) origins) and the extra origins the user named, unless the request carries
// the token explicitly.
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

// True for an `Origin` value "http://" or "https://" followed by a loopback host (optionally
// with a port), or one of `extra` compared exactly (ASCII case-insensitively). "null",
// file:, extension and other schemes are not trusted unless listed.
bool is_trusted_origin(std::string_view origin, const std::vector<std::string>& extra) noexcept;

// The comma-separated `VELQUINE_ALLOWED_ORIGINS` list, read once: for a desktop shell that
// loads its pages from an own scheme. "*" and "null" entries are ignored: they would let
// every page in.
const std::vector<std::string>& allowed_extra_origins();
std::vector<std::string> parse_allowed_origins(std::string_view text);

}  // namespace vq::http
