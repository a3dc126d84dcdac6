#pragma once
// The HTTP clients of the plugin host functions, as settings over one shared libcurl engine:
// which proxy a request goes through (the environment's, none, or one fixed proxy). Every proxy
// is spoken to as an HTTP proxy (absolute-form requests, CONNECT tunnels for https).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vq::plugin {

namespace detail {
class CurlEngine;
}

// The proxy one request goes through; an empty `url` means a direct connection.
struct ProxyRoute {
  std::string url;  // "http://host:port" or "https://host:port"
  std::string user;
  std::string password;
  std::string no_proxy;  // hosts that bypass `url` (curl's NOPROXY list); "*" bypasses all
};

class HttpClientSettings {
 public:
  // Proxies from http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY and
  // no_proxy / NO_PROXY, read now.
  static HttpClientSettings from_environment();
  // Never any proxy, configured or from the environment.
  static HttpClientSettings direct();
  // `proxy` for every request, in place of the environment's settings.
  static HttpClientSettings fixed(ProxyRoute proxy);

  ProxyRoute route_for(std::string_view scheme) const;

 private:
  ProxyRoute http_;
  ProxyRoute https_;
};

// A proxy URL (trimmed) as an HTTP proxy route, or none when it is unusable. "host:port" and
// "address:port" are read as "http://" followed by the text. A socks scheme keeps only its
// default port 1080; the user and password of an http or https proxy URL become basic proxy
// authorization.
std::optional<ProxyRoute> proxy_route_from_url(std::string_view text);

// Declared opaque in the public header.
class PluginHttpClients {
 public:
  HttpClientSettings default_client;
  HttpClientSettings loopback_client;
  // The shared libcurl engine, or why it could not start ("failed to build HTTP client: ...").
  std::variant<std::shared_ptr<detail::CurlEngine>, std::string> engine;
};

}  // namespace vq::plugin
