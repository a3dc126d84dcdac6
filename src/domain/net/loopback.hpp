#pragma once
// The one rule for "this URL points at the local machine": local endpoints (a local model
// server, the desktop's built-in browser) are reached without any proxy, and plugin network
// permissions tell local hosts from remote ones.
#include <optional>
#include <string>
#include <string_view>

namespace vq::net {

// The proxy part of an HTTP client's settings.
struct ProxySettings {
  std::optional<std::string> proxy_url;  // a configured proxy
  bool use_system_proxy = true;          // the environment's / system's proxy
  bool operator==(const ProxySettings&) const = default;
};

// True when the text parses as an absolute URL (WHATWG rules) whose host is "localhost" or a
// name ending in ".localhost" (ASCII case ignored, one trailing dot allowed), an IPv4 address
// in 127.0.0.0/8, or the IPv6 address ::1. Never fails.
bool is_loopback_url(std::string_view url) noexcept;

// The settings with every proxy switched off when `url` is a loopback URL, else unchanged.
ProxySettings no_proxy_for_loopback(ProxySettings settings, std::string_view url);

}  // namespace vq::net
