#include "domain/provider/provider_instance.hpp"

#include "common/util/unicode.hpp"

namespace vq::provider {

using nlohmann::json;

namespace {

constexpr std::string_view kBullet = "\u2022";

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool present_not_null(const json* value) { return value && !value->is_null(); }

}  // namespace

std::optional<std::string> alias_text(const json& object, std::initializer_list<std::string_view> keys) {
  return alias_text(object, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<std::string> alias_text(const json& object, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) continue;
    std::string_view text = trim(value->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool strict_true(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool not_false(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return !(value && value->is_boolean() && !value->get<bool>());
}

ProviderInstance read_provider_instance(const json& instance) {
  ProviderInstance out;
  out.name = alias_text(instance, {"name"}).value_or("");
  out.id = alias_text(instance, {"id"});
  out.enabled = not_false(instance, "enabled");
  out.is_default = strict_true(instance, "isDefault");
  out.driver_key = alias_text(instance, kDriverKeyKeys);
  out.protocols = provider_protocols(instance);
  out.selected_wire_protocol = selected_wire_protocol(instance);
  out.key = alias_text(instance, kKeyKeys);
  out.auth_type = alias_text(instance, kAuthTypeKeys);
  out.base_url = alias_text(instance, kBaseUrlKeys);
  out.proxy = alias_text(instance, {"proxy"});
  out.is_local = strict_true(instance, "isLocal");
  out.group_category = alias_text(instance, {"groupCategory"});
  if (const json* models = member(instance, "models"); models && models->is_array())
    for (const auto& model : *models)
      if (model.is_string()) out.models.push_back(model.get<std::string>());
  return out;
}

bool is_placeholder_key(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.find(kBullet) != std::string_view::npos) return true;
  return text.size() >= 4 && text.find_first_not_of('*') == std::string_view::npos;
}

bool is_placeholder_key(const json* value) {
  return !value || !value->is_string() || is_placeholder_key(value->get_ref<const std::string&>());
}

bool is_empty_oauth(const json* value) {
  if (!value) return true;
  if (value->is_object()) return value->empty();
  if (value->is_string()) return trim(value->get_ref<const std::string&>()).empty();
  return true;
}

std::string derived_account_id(const json& account, std::size_t index) {
  if (auto id = alias_text(account, {"id", "accountId", "alias"})) return *id;
  return "account-" + std::to_string(index);
}

std::string account_auth_type(const json& account, const json& instance) {
  if (auto own = alias_text(account, kAuthTypeKeys)) return *own;
  if (auto inherited = alias_text(instance, kAuthTypeKeys)) return *inherited;
  const json* oauth = member(account, "oauth");
  if (!oauth) oauth = member(instance, "oauth");
  return std::string(present_not_null(oauth) ? kAuthOauth : kAuthApiKey);
}

std::optional<ProviderAccount> implicit_account(const json& instance) {
  auto key = alias_text(instance, kKeyKeys);
  if (!key && !present_not_null(member(instance, "oauth"))) return std::nullopt;
  ProviderAccount account;
  account.id = alias_text(instance, {"id", "accountId"}).value_or("default");
  account.alias = alias_text(instance, {"alias", "name"}).value_or(account.id);
  account.auth_type = account_auth_type(instance, instance);
  account.key = std::move(key);
  account.base_url = alias_text(instance, kBaseUrlKeys);
  account.proxy = alias_text(instance, {"proxy"});
  account.enabled = not_false(instance, "enabled");
  account.preferred = true;
  return account;
}

std::vector<ProviderAccount> provider_accounts(const json& instance) {
  std::vector<ProviderAccount> out;
  const json* accounts = member(instance, "accounts");
  if (!accounts || !accounts->is_array()) {
    if (auto implicit = implicit_account(instance)) out.push_back(std::move(*implicit));
    return out;
  }
  for (std::size_t index = 0; index < accounts->size(); ++index) {
    const json& element = (*accounts)[index];
    if (!element.is_object()) continue;
    ProviderAccount account;
    account.id = derived_account_id(element, index);
    account.alias = alias_text(element, {"alias", "name"}).value_or(account.id);
    account.auth_type = account_auth_type(element, instance);
    account.key = alias_text(element, kKeyKeys);
    if (!account.key) account.key = alias_text(instance, kKeyKeys);
    account.base_url = alias_text(element, kBaseUrlKeys);
    if (!account.base_url) account.base_url = alias_text(instance, kBaseUrlKeys);
    account.proxy = alias_text(element, {"proxy"});
    if (!account.proxy) account.proxy = alias_text(instance, {"proxy"});
    account.enabled = not_false(element, "enabled");
    account.preferred = strict_true(element, "preferred");
    out.push_back(std::move(account));
  }
  return out;
}

const json* find_provider_instance(const json& instances, std::string_view id) {
  id = trim(id);
  if (id.empty() || !instances.is_array()) return nullptr;
  auto field_is = [&](const json& candidate, std::string_view key) {
    const json* value = member(candidate, key);
    return value && value->is_string() && trim(value->get_ref<const std::string&>()) == id;
  };
  for (const auto& candidate : instances)
    if (field_is(candidate, "name") || field_is(candidate, "id")) return &candidate;
  return nullptr;
}

std::vector<std::string> provider_protocols(const json& instance) {
  std::vector<std::string> out;
  const json* protocols = member(instance, "protocols");
  if (!protocols || !protocols->is_array()) return out;
  for (const auto& protocol : *protocols) {
    if (!protocol.is_string()) continue;
    std::string_view text = trim(protocol.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::optional<std::string> selected_wire_protocol(const json& instance) {
  if (const json* selected = member(instance, "selectedWireProtocol"); selected && selected->is_string())
    return selected->get<std::string>();
  const json* protocols = member(instance, "protocols");
  if (protocols && protocols->is_array() && !protocols->empty() && protocols->front().is_string())
    return protocols->front().get<std::string>();
  return std::nullopt;
}

}  // namespace vq::provider
