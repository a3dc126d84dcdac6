#include "domain/extension/network_permissions.hpp"

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"
#include "common/util/ascii.hpp"
#include "domain/extension/network_url.hpp"

namespace vq::json {
template <>
struct Record<extension::NetworkPermissions> {
  using T = extension::NetworkPermissions;
  static constexpr std::string_view name = "NetworkPermissions";
  static constexpr auto fields = std::tuple{
      def("allow_outbound", &T::allow_outbound),
      def("outbound_domains", &T::outboundDomains).alias("outboundDomains"),
      def("allowed_hosts", &T::allowedHosts).alias("allowedHosts"),
      def("allowed_ports", &T::allowedPorts).alias("allowedPorts")};
};
}  // namespace vq::json

namespace vq::extension {

std::variant<NetworkPermissions, std::string> read_network_permissions(const nlohmann::json& value) {
  try {
    return json::from_value<NetworkPermissions>(value);
  } catch (const json::Error& e) {
    return std::string(e.what());
  }
}

std::optional<ParsedUrl> network_allowed_target(const NetworkPermissions& network, std::string_view url) noexcept {
  try {
    if (network.allowedHosts.empty() && network.outboundDomains.empty()) return std::nullopt;
    auto parsed = parse_url(url);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    const std::uint16_t port = url_port_or_default(*parsed);
    if (!network.allowedPorts.empty() &&
        std::find(network.allowedPorts.begin(), network.allowedPorts.end(), port) == network.allowedPorts.end())
      return std::nullopt;
    const std::string& host = parsed->host;
    // Exact bytes: the parsed host is already lower-cased, so an entry written with capitals names no host.
    for (const std::string& entry : network.allowedHosts)
      if (entry == host) return parsed;
    for (std::string_view entry : network.outboundDomains) {
      if (entry.starts_with("*.")) entry.remove_prefix(2);
      if (entry.empty()) continue;
      if (host == entry) return parsed;
      if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
        return parsed;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

bool network_allows_url(const NetworkPermissions& network, std::string_view url) noexcept {
  return network_allowed_target(network, url).has_value();
}

}  // namespace vq::extension
