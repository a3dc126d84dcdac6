#include "infra/plugin/plugin_http_client.hpp"

#include <cstdlib>

#include "common/util/unicode.hpp"
#include "domain/extension/network_url.hpp"
#include "infra/plugin/plugin_http_transport.hpp"

namespace vq::plugin {
namespace {

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// True when the text starts with "scheme:".
bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i], i == 0)) return false;
  return true;
}

std::string env_value(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* v = std::getenv(name); v && *v) return v;
  return "";
}

ProxyRoute env_route(std::initializer_list<const char*> names, const std::string& no_proxy) {
  ProxyRoute route;
  if (auto proxy = proxy_route_from_url(env_value(names))) route = std::move(*proxy);
  route.no_proxy = no_proxy;
  return route;
}

}  // namespace

std::optional<ProxyRoute> proxy_route_from_url(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  auto parsed = extension::parse_url(text);
  if (!parsed ? !has_scheme(text) : parsed->host.empty()) parsed = extension::parse_url("http://" + std::string(text));
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const std::string& scheme = parsed->scheme;
  const bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  const bool https = scheme == "https";
  const std::uint16_t port = parsed->port ? *parsed->port : socks ? 1080 : https ? 443 : 80;
  ProxyRoute route;
  route.url = (https ? "https://" : "http://") + parsed->host + ":" + std::to_string(port);
  if (scheme == "http" || https) {
    route.user = extension::percent_decode(parsed->user);
    route.password = extension::percent_decode(parsed->password);
  }
  return route;
}

HttpClientSettings HttpClientSettings::from_environment() {
  const std::string no_proxy = env_value({"no_proxy", "NO_PROXY"});
  HttpClientSettings s;
  s.http_ = env_route({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, no_proxy);
  s.https_ = env_route({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, no_proxy);
  return s;
}

HttpClientSettings HttpClientSettings::direct() {
  HttpClientSettings s;
  s.http_.no_proxy = "*";
  s.https_.no_proxy = "*";
  return s;
}

HttpClientSettings HttpClientSettings::fixed(ProxyRoute proxy) {
  proxy.no_proxy.clear();
  HttpClientSettings s;
  s.http_ = proxy;
  s.https_ = std::move(proxy);
  return s;
}

ProxyRoute HttpClientSettings::route_for(std::string_view scheme) const { return scheme == "https" ? https_ : http_; }

std::shared_ptr<PluginHttpClients> build_plugin_http_clients() {
  auto clients = std::make_shared<PluginHttpClients>();
  clients->default_client = HttpClientSettings::from_environment();
  clients->loopback_client = HttpClientSettings::direct();
  clients->engine = detail::CurlEngine::shared();
  return clients;
}

}  // namespace vq::plugin
