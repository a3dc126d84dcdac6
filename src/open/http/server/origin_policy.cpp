#include "open/http/server/origin_policy.hpp"

#include "common/util/ascii.hpp"
#include "open/http/server/middleware.hpp"
#include "open/http/server/router_message.hpp"

#include <cstdlib>

namespace vq::http {
namespace {

std::string_view trim_blanks(std::string_view s) noexcept {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_trusted_origin(std::string_view origin, const std::vector<std::string>& extra) noexcept {
  origin = trim_blanks(origin);
  if (!is_visible_text(origin)) return false;
  for (const auto& e : extra)
    if (ascii_iequals(e, origin)) return true;
  std::string_view authority;
  if (istarts_with(origin, "http://"))
    authority = origin.substr(7);
  else if (istarts_with(origin, "https://"))
    authority = origin.substr(8);
  else
    return false;
  // An origin has no path, but tolerate a trailing slash.
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  return is_loopback_host(authority);
}

std::vector<std::string> parse_allowed_origins(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    const auto item = trim_blanks(text.substr(0, comma));
    if (!item.empty() && item != "*" && !ascii_iequals(item, "null") && is_visible_text(item) &&
        item.find('*') == std::string_view::npos)
      out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// The port of "host", "host:port", "[v6]" or "[v6]:port"; 80 when it names none; 0 when it is
// not a number.
std::uint32_t port_of(std::string_view authority) noexcept {
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return 80;
  const auto digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return 0;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port;
}

}  // namespace

bool is_own_origin(std::string_view origin, std::string_view host, std::uint16_t listener_port) noexcept {
  origin = trim_blanks(origin);
  host = trim_blanks(host);
  if (!istarts_with(origin, "http://") || host.empty() || !is_visible_text(host)) return false;
  std::string_view authority = origin.substr(7);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (!ascii_iequals(authority, host)) return false;
  return listener_port == 0 || port_of(host) == listener_port;
}

bool cookie_may_vouch(const Request& req, std::uint16_t listener_port, const std::vector<std::string>& extra) {
  const auto origin = req.header("origin");
  if (!origin) {
    const auto site = req.header("sec-fetch-site");
    return !site || ascii_iequals(trim_blanks(*site), "same-origin") || ascii_iequals(trim_blanks(*site), "none");
  }
  const std::string_view value = trim_blanks(*origin);
  for (const auto& e : extra)
    if (ascii_iequals(e, value)) return true;
  const auto host = req.header("host");
  return host && is_own_origin(value, *host, listener_port);
}

const std::vector<std::string>& allowed_extra_origins() {
  static const std::vector<std::string> origins = [] {
    const char* v = std::getenv("VELQUINE_ALLOWED_ORIGINS");
    return v ? parse_allowed_origins(v) : std::vector<std::string>{};
  }();
  return origins;
}

}  // namespace vq::http
