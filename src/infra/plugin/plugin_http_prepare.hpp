#pragma once
// Turning a guest's request into one that may be sent: the network check, the credential
// placed for "{{credential}}" only toward a host it may go to, media handles resolved, the
// time limit fixed and the client chosen.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/plugin/plugin_http.hpp"
#include "infra/plugin/plugin_http_client.hpp"

namespace vq::plugin {

struct PreparedPart {
  std::string name;
  std::string value;  // the text of a text part, the bytes of a media part
  bool media = false;
  std::optional<std::string> filename;      // media parts only
  std::optional<std::string> content_type;  // media parts only
};

using PreparedBody = std::variant<std::string, std::vector<PreparedPart>>;

struct PreparedHttpRequest {
  // Shared with the transfers that send it: a request body of tens of KB is not copied per
  // attempt, and stays alive while a transfer may still be sending it.
  std::shared_ptr<const PreparedBody> body;
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::chrono::milliseconds time_limit{0};
  extension::NetworkPermissions network;
  std::optional<std::string> credential;  // untrimmed, for redaction and the redirect checks
  HttpClientSettings client;
};

// The request ready to send, or the failure message (not yet redacted).
std::variant<PreparedHttpRequest, std::string> prepare_plugin_http_request(const PluginHttpContext& context,
                                                                           HttpRequest request);

// The host of the URL without trailing dots, lower-cased; none without a parseable host.
std::optional<std::string> host_key(std::string_view url);

// Whether the credential may go to the URL's host: the host of the allowed base URL always,
// the domains of outboundDomains too unless a wildcard entry is among them.
bool credential_host_allowed(std::string_view url, const std::vector<std::string>& outbound_domains,
                             const std::optional<std::string>& allowed_base_url);

// Every occurrence of `needle` (not empty) replaced, left to right without overlap.
std::string replace_all(std::string text, std::string_view needle, std::string_view replacement);

std::chrono::milliseconds plugin_http_time_limit(std::optional<std::uint32_t> timeout_ms) noexcept;

}  // namespace vq::plugin
