#include "domain/net/loopback.hpp"

#include <array>

#include "common/util/ascii.hpp"
#include "domain/net/web_url.hpp"

namespace vq::net {
namespace {

bool is_localhost_name(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  if (ascii_iequals(domain, "localhost")) return true;
  return domain.size() > 9 && domain.size() >= kSuffix.size() &&
         ascii_iequals(domain.substr(domain.size() - kSuffix.size()), kSuffix);
}

}  // namespace

bool is_loopback_url(std::string_view url) noexcept {
  try {
    const auto parsed = parse_web_url(url);
    if (!parsed) return false;
    switch (parsed->host_kind) {
      case HostKind::domain:
      case HostKind::opaque: return is_localhost_name(parsed->host);
      case HostKind::ipv4: return (parsed->ipv4 >> 24) == 127;
      case HostKind::ipv6: {
        static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return parsed->ipv6 == kLoopback;
      }
      case HostKind::none:
      case HostKind::empty: return false;
    }
  } catch (...) {
  }
  return false;
}

ProxySettings no_proxy_for_loopback(ProxySettings settings, std::string_view url) {
  if (is_loopback_url(url)) {
    settings.proxy_url.reset();
    settings.use_system_proxy = false;
  }
  return settings;
}

}  // namespace vq::net
