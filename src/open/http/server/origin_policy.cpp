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

const std::vector<std::string>& allowed_extra_origins() {
  static const std::vector<std::string> origins = [] {
    const char* v = std::getenv("VELQUINE_ALLOWED_ORIGINS");
    return v ? parse_allowed_origins(v) : std::vector<std::string>{};
  }();
  return origins;
}

}  // namespace vq::http
