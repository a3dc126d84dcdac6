#pragma once
// Which requests a web page may have sent on someone else's behalf. A browser lets any page
// send requests to the loopback daemon; the daemon answers only pages it served to itself
// (loopback http(s) origins) and the extra origins the user named, unless the request carries
// the token explicitly.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

struct Request;

// True for an `Origin` value "http://" or "https://" followed by a loopback host (optionally
// with a port), or one of `extra` compared exactly (ASCII case-insensitively). "null",
// file:, extension and other schemes are not trusted unless listed.
bool is_trusted_origin(std::string_view origin, const std::vector<std::string>& extra) noexcept;

// The comma-separated `VELQUINE_ALLOWED_ORIGINS` list, read once: for a desktop shell that
// loads its pages from an own scheme. "*" and "null" entries are ignored: they would let
// every page in.
const std::vector<std::string>& allowed_extra_origins();
std::vector<std::string> parse_allowed_origins(std::string_view text);

// True when `origin` is the daemon's own: "http://" followed by the authority the request was
// sent to (its `Host`, ASCII case ignored, a trailing slash tolerated), whose port is the
// listener's (`listener_port` 0: not known, any). A page of another local server differs in
// its port, so a browser never shows it as this one.
bool is_own_origin(std::string_view origin, std::string_view host, std::uint16_t listener_port) noexcept;

// Whether the daemon's cookie may vouch for this request: a browser sends it with the requests
// of every page on the machine, whatever port served the page. Yes for a request from no page
// (no `Origin`, and no `Sec-Fetch-Site` other than "same-origin" or "none"), from the daemon's
// own origin, or from one of `extra`.
bool cookie_may_vouch(const Request& req, std::uint16_t listener_port, const std::vector<std::string>& extra);

}  // namespace vq::http
