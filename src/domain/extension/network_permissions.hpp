#pragma once
// An extension's declared network access, and the one check every outbound URL of a plugin or
// channel connector passes before it is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/extension/network_url.hpp"

namespace vq::extension {

struct NetworkPermissions {
  bool allow_outbound = false;
  std::vector<std::string> outboundDomains;
  std::vector<std::string> allowedHosts;
  std::vector<std::uint16_t> allowedPorts;
  bool operator==(const NetworkPermissions&) const = default;
};

// Reads the "network" declaration (snake_case keys, camelCase accepted for the three lists);
// the error is the reader's text. Callers fall back to the empty permissions on an error.
std::variant<NetworkPermissions, std::string> read_network_permissions(const nlohmann::json& value);

// The URL as judged when its host is listed in allowedHosts (ASCII case ignored) or equals or
// lies under a domain of outboundDomains, on an allowed port; none when refused. Both lists
// empty: nothing passes, whatever allow_outbound says. A URL that does not parse or has no host
// never passes. A connection is made from what this returns (its host, port and text), never
// from a second reading of the URL, so that what is reached is what was allowed.
std::optional<ParsedUrl> network_allowed_target(const NetworkPermissions& network, std::string_view url) noexcept;
// Whether network_allowed_target allows the URL.
bool network_allows_url(const NetworkPermissions& network, std::string_view url) noexcept;

}  // namespace vq::extension
