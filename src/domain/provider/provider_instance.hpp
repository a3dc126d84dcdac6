#pragma once
// Provider instances and their accounts. An instance is one configured connection to a
// model or media service, stored as a JSON object in the model settings; nothing binds it to
// a fixed record type, so every reader here takes the fields it needs from the object under
// their accepted keys and leaves the rest alone (fields written by the desktop application
// or by a driver survive a save). A call is made with one resolved `ProviderAccount`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::provider {

// ---- Reading rules ---------------------------------------------------------------------

// The alias-list rule: the first key whose value is a string that is not blank after
// trimming wins, trimmed; missing, non-string and blank values are skipped.
std::optional<std::string> alias_text(const nlohmann::json& object, std::span<const std::string_view> keys);
std::optional<std::string> alias_text(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// Strict true: only the JSON true sets it.
bool strict_true(const nlohmann::json& object, std::string_view key);
// Not false: only the JSON false clears it.
bool not_false(const nlohmann::json& object, std::string_view key);

// A count: an unsigned integer, or a signed one that is not negative; nothing otherwise
// (fractions included).
std::optional<std::uint64_t> count_value(const nlohmann::json& value);

// Accepted keys of the fields read under several names.
inline constexpr std::array<std::string_view, 3> kKeyKeys = {"key", "apiKey", "api_key"};
inline constexpr std::array<std::string_view, 2> kBaseUrlKeys = {"baseUrl", "base_url"};
inline constexpr std::array<std::string_view, 2> kAuthTypeKeys = {"authType", "auth_type"};
inline constexpr std::array<std::string_view, 2> kDriverKeyKeys = {"driverKey", "driver_key"};

inline constexpr std::string_view kAuthApiKey = "api_key";
inline constexpr std::string_view kAuthOauth = "oauth";

// ---- Records -----------------------------------------------------------------------------

// The fields of an instance object that the model-provider code reads, each by its rule.
// A read copy: the object itself stays the stored form.
struct ProviderInstance {
  std::string name;                               // trimmed; "" when missing
  std::optional<std::string> id;
  bool enabled = true;                            // not false
  bool is_default = false;                        // strict true
  std::optional<std::string> driver_key;          // driverKey | driver_key
  std::vector<std::string> protocols;             // provider_protocols
  std::optional<std::string> selected_wire_protocol;
  std::optional<std::string> key;                 // key | apiKey | api_key
  std::optional<std::string> auth_type;           // authType | auth_type
  std::optional<std::string> base_url;            // baseUrl | base_url
  std::optional<std::string> proxy;
  bool is_local = false;                          // strict true
  std::optional<std::string> group_category;
  std::vector<std::string> models;                // the string elements of `models`

  friend bool operator==(const ProviderInstance&, const ProviderInstance&) = default;
};

ProviderInstance read_provider_instance(const nlohmann::json& instance);

// One account of an instance, resolved for one call.
struct ProviderAccount {
  std::string id;
  std::string alias;
  std::string auth_type;
  std::optional<std::string> key;       // the account's, else the instance's
  std::optional<std::string> base_url;  // the account's, else the instance's
  std::optional<std::string> proxy;     // the account's, else the instance's
  bool enabled = true;
  bool preferred = false;

  friend bool operator==(const ProviderAccount&, const ProviderAccount&) = default;
};

// ---- Rules -------------------------------------------------------------------------------

// A masked value echoed back by the desktop application, or nothing: blank after trimming,
// containing "•", or at least four bytes of nothing but "*". Never used as a credential.
bool is_placeholder_key(std::string_view text);
// The same for a key field: missing (null pointer) or not a string is a placeholder too.
bool is_placeholder_key(const nlohmann::json* value);

// An `oauth` value holds a credential only when it is an object with entries or a string
// that is not blank; missing (null pointer) and every other value are empty.
bool is_empty_oauth(const nlohmann::json* value);

// The id of the account element at `index`: id | accountId | alias, else "account-<index>".
std::string derived_account_id(const nlohmann::json& account, std::size_t index);

// authType | auth_type of the account, else of the instance; else "oauth" when an `oauth`
// value is present and not null (the account's, or the instance's when the account has no
// `oauth` key); else "api_key".
std::string account_auth_type(const nlohmann::json& account, const nlohmann::json& instance);

// The instance's own account in the older single-credential form: present when the
// instance has a key or a non-null `oauth`; always preferred.
std::optional<ProviderAccount> implicit_account(const nlohmann::json& instance);

// The accounts in document order: one for each object element of `accounts` (non-objects
// are skipped but keep their index), or the implicit account when there is no array.
std::vector<ProviderAccount> provider_accounts(const nlohmann::json& instance);

// The first instance whose trimmed `name`, or else whose trimmed `id`, equals the trimmed
// id exactly; null for a blank id or when none does. Points into `instances`.
const nlohmann::json* find_provider_instance(const nlohmann::json& instances, std::string_view id);

// The non-blank string elements of `protocols`, trimmed, in order.
std::vector<std::string> provider_protocols(const nlohmann::json& instance);

// `selectedWireProtocol` when it is a string, else the first element of `protocols` when
// that is a string.
std::optional<std::string> selected_wire_protocol(const nlohmann::json& instance);

}  // namespace vq::provider
