#pragma once
// What the connector routes and the inbound webhook share about webhook connectors.
#include <cstddef>
#include <string_view>

namespace vq::http {

inline constexpr std::string_view kWebhookPluginId = "@velquine.webhook";
// The scope configuration key holding the SHA-256 digest (hex) of the connector's webhook secret;
// the secret itself is shown once, when the daemon makes it, and never stored.
inline constexpr std::string_view kWebhookSecretDigestKey = "webhookSecretSha256";

// A webhook body larger than this is refused; the transport stops reading at this size.
inline constexpr std::size_t kWebhookBodyLimit = 262'144;

inline bool is_webhook_plugin(std::string_view plugin_id) { return plugin_id == kWebhookPluginId; }

}  // namespace vq::http
