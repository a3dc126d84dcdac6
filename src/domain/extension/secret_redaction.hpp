#pragma once
// Secrets never leave the daemon in an extension summary or listing: members whose name says
// they hold a key, token, password or secret have their text replaced before it is answered.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace vq::extension {

inline constexpr std::string_view kRedacted = "********";

// True for names like apiKey, api_key, appSecret, clientSecret, password, accessToken, token
// (ASCII case ignored); not for identifiers such as driverKey or brandKey.
bool is_secret_member_name(std::string_view name) noexcept;

// Replaces every non-empty text under a secret member name, at any depth.
void redact_secrets(nlohmann::json& value);

}  // namespace vq::extension
