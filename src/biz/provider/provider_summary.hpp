#pragma once
// What a client sees of a provider instance: a copy with every credential masked, its
// accounts summarised, and the driver-derived flags; and the quota records built from a
// driver's quota tool or standing in for one.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/extension/provider_driver_spec.hpp"
#include "domain/provider/provider_instance.hpp"

namespace vq::provider {

// "••••", followed by the last four characters of the trimmed key when it has at least five.
std::string mask_key(std::string_view key);

// The instance as a client may see it: keys, aliases of keys, `oauth` and the user information
// of its URLs masked.
nlohmann::json provider_summary(const nlohmann::json& instance,
                                const std::optional<extension::ProviderDriverSpec>& driver);
// Summarises one element of `accounts` in place (non-objects stay as they are).
void account_summary(nlohmann::json& account, std::size_t index);

bool provider_is_local(const nlohmann::json& instance, const std::optional<extension::ProviderDriverSpec>& driver);
std::string provider_auth_type(const nlohmann::json& instance,
                               const std::optional<extension::ProviderDriverSpec>& driver);

// Whether the instance can be called: it, or one of its enabled accounts, holds an API key
// that is no placeholder or an OAuth credential; or it needs none (a local endpoint, or an
// authentication type of "none"). `drivers` is the installed driver listing.
bool is_provider_configured(const nlohmann::json& instance, const std::vector<extension::ProviderDriverSpec>& drivers);

nlohmann::json unsupported_quota_status(std::string_view provider_name, std::string_view account_id,
                                        std::string_view support_status, std::optional<std::string> status_message,
                                        std::int64_t observed_at_unix_ms,
                                        nlohmann::json account_quotas = nlohmann::json::array());
nlohmann::json quota_credential_payload(const extension::ProviderDriverSpec& driver, const nlohmann::json& instance,
                                        const ProviderAccount& account);
bool window_limit_reached(const nlohmann::json& window);
// A quota tool's output object as the account's record.
nlohmann::json quota_status_from_result(const nlohmann::json& output, std::string_view provider_name,
                                        std::string_view account_id, std::int64_t now_unix_ms);

}  // namespace vq::provider
