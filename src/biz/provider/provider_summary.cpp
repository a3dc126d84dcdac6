#include "biz/provider/provider_summary.hpp"

#include <arpa/inet.h>

#include "biz/provider/provider_driver_executor.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace vq::provider {

using nlohmann::json;
using extension::ProviderDriverSpec;

namespace {

constexpr std::string_view kMaskedOauth = "\u2022\u2022\u2022\u2022";

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_blank_string(const json* value) {
  return value && value->is_string() && !trim(value->get_ref<const std::string&>()).empty();
}

void mask_key_fields(json& object) {
  for (const char* field : {"key", "apiKey", "api_key"}) {
    auto it = object.find(field);
    if (it == object.end()) continue;
    if (it->is_string()) {
      if (!trim(it->get_ref<const std::string&>()).empty()) *it = mask_key(it->get_ref<const std::string&>());
    } else if (!it->is_null()) {
      object.erase(it);  // a credential of another shape cannot be masked: leave it out
    }
  }
}

// `oauth`, and the user information of the URLs: "http://user:pw@host" carries a credential too.
void mask_oauth_and_urls(json& object) {
  if (auto it = object.find("oauth"); it != object.end() && !is_empty_oauth(&*it)) *it = std::string(kMaskedOauth);
  mask_provider_url_fields(object);
}

std::string trimmed_text(const json* value) {
  return value && value->is_string() ? std::string(trim(value->get_ref<const std::string&>())) : std::string();
}

// The host of a URL: what follows "//" up to the path, without user information and port.
std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& raw) {
  const std::string host = ascii_lower(raw);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The implicit account's resolved fields, summarised.
json implicit_account_summary(const ProviderAccount& account) {
  json out{{"accountId", account.id},           {"alias", account.alias},
           {"authType", account.auth_type},     {"enabled", account.enabled},
           {"preferred", account.preferred},    {"baseUrl", account.base_url ? json(*account.base_url) : json(nullptr)},
           {"proxy", account.proxy ? json(*account.proxy) : json(nullptr)},
           {"key", account.key ? json(*account.key) : json(nullptr)}};
  account_summary(out, 0);
  return out;
}

bool has_usable_enabled_key(const json& instance) {
  for (const ProviderAccount& account : provider_accounts(instance))
    if (account.enabled && account.key && !is_placeholder_key(std::string_view(*account.key))) return true;
  return false;
}

json first_member(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const json* v = member(object, key)) return *v;
  return nullptr;
}

}  // namespace

std::string mask_key(std::string_view key) { return mask_secret(key); }

void account_summary(json& account, std::size_t index) {
  if (!account.is_object()) return;
  const std::string id = derived_account_id(account, index);
  std::string alias = account.contains("alias") ? trimmed_text(member(account, "alias")) : trimmed_text(member(account, "name"));
  if (alias.empty()) alias = id;
  std::string auth = account.contains("authType") ? trimmed_text(member(account, "authType"))
                                                  : trimmed_text(member(account, "auth_type"));
  if (auth.empty()) auth = "api_key";
  const bool enabled = not_false(account, "enabled");
  const bool preferred = strict_true(account, "preferred");
  const json* key = member(account, "key");
  if (non_blank_string(key)) {
    const std::string masked = mask_key(key->get_ref<const std::string&>());
    account["maskedKey"] = masked;
    account["key"] = masked;
  } else {
    account["maskedKey"] = nullptr;
    account.erase("key");
  }
  for (const char* alias_key : {"apiKey", "api_key"}) account.erase(alias_key);
  mask_oauth_and_urls(account);
  account["accountId"] = id;
  account["alias"] = alias;
  account["authType"] = auth;
  account["enabled"] = enabled;
  account["preferred"] = preferred;
}

bool provider_is_local(const json& instance, const std::optional<ProviderDriverSpec>& driver) {
  if (strict_true(instance, "isLocal")) return true;
  if (driver && driver->is_local.value_or(false)) return true;
  std::string base;
  if (const json* v = member(instance, "baseUrl"))
    base = trimmed_text(v);
  else
    base = trimmed_text(member(instance, "base_url"));
  if (base.empty() && !member(instance, "baseUrl") && !member(instance, "base_url") && driver)
    base = std::string(trim(driver->default_base_url));
  return !base.empty() && is_loopback_host(url_host(base));
}

std::string provider_auth_type(const json& instance, const std::optional<ProviderDriverSpec>& driver) {
  if (auto own = alias_text(instance, kAuthTypeKeys)) return *own;
  if (driver && driver->auth_type && !trim(*driver->auth_type).empty()) return std::string(trim(*driver->auth_type));
  return "api_key";
}

bool is_provider_configured(const json& instance, const std::vector<ProviderDriverSpec>& drivers) {
  const auto holds_credential = [](const json& object) {
    const auto key = alias_text(object, kKeyKeys);
    return (key && !is_placeholder_key(std::string_view(*key))) || !is_empty_oauth(member(object, "oauth"));
  };
  if (holds_credential(instance)) return true;
  if (const json* accounts = member(instance, "accounts"); accounts && accounts->is_array())
    for (const json& account : *accounts)
      if (account.is_object() && not_false(account, "enabled") && holds_credential(account)) return true;
  std::vector<InstalledDriver> installed;
  installed.reserve(drivers.size());
  for (const auto& spec : drivers) installed.push_back(InstalledDriver{{}, spec});
  const auto driver = select_driver(installed, instance, selected_wire_protocol(instance));
  // Only the driver can say a backend takes no credential: an instance's own authType is a user's
  // setting and does not make a remote endpoint callable.
  const bool driver_needs_none = driver && driver->auth_type && ascii_iequals(trim(*driver->auth_type), "none");
  return provider_is_local(instance, driver) || driver_needs_none;
}

json provider_summary(const json& instance, const std::optional<ProviderDriverSpec>& driver) {
  json out = instance.is_object() ? instance : json::object();
  mask_key_fields(out);
  mask_oauth_and_urls(out);
  if (driver && driver->group_category)
    out["groupCategory"] = *driver->group_category;
  else if (const json* own = member(instance, "groupCategory"); own && own->is_string())
    out["groupCategory"] = *own;
  out["supportsQuota"] = driver && driver->quota_tool && !trim(*driver->quota_tool).empty();
  const std::string strategy = trimmed_text(member(instance, "routingStrategy"));
  out["routingStrategy"] = strategy.empty() ? std::string("preferred_first") : strategy;
  if (auto it = out.find("accounts"); it != out.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size(); ++i) account_summary((*it)[i], i);
  } else {
    json accounts = json::array();
    if (auto implicit = implicit_account(instance)) accounts.push_back(implicit_account_summary(*implicit));
    out["accounts"] = std::move(accounts);
  }
  const bool local = provider_is_local(instance, driver);
  out["isLocal"] = local;
  std::string auth = provider_auth_type(instance, driver);
  if (!has_usable_enabled_key(instance) && is_empty_oauth(member(instance, "oauth")) &&
      (local || ascii_iequals(auth, "none")))
    auth = "none";
  out["authType"] = auth;
  return out;
}

json unsupported_quota_status(std::string_view provider_name, std::string_view account_id,
                              std::string_view support_status, std::optional<std::string> status_message,
                              std::int64_t observed_at_unix_ms, json account_quotas) {
  return json{{"providerName", std::string(provider_name)},
              {"accountId", std::string(account_id)},
              {"planType", nullptr},
              {"allowed", support_status == "supported"},
              {"limitReached", false},
              {"supportStatus", std::string(support_status)},
              {"statusMessage", status_message ? json(*status_message) : json(nullptr)},
              {"observedAtUnixMs", observed_at_unix_ms},
              {"balance",
               {{"currency", ""},
                {"totalBalance", nullptr},
                {"cashBalance", nullptr},
                {"voucherBalance", nullptr},
                {"credits", nullptr},
                {"unit", nullptr},
                {"remainPoint", nullptr},
                {"activeTaskCount", nullptr}}},
              {"weeklyWindow", nullptr},
              {"monthlyWindow", nullptr},
              {"shortTermWindow", nullptr},
              {"accountQuotas", std::move(account_quotas)}};
}

json quota_credential_payload(const ProviderDriverSpec& driver, const json& instance, const ProviderAccount& account) {
  json api_key = nullptr;
  if (account.key && !is_placeholder_key(std::string_view(*account.key))) {
    api_key = std::string(trim(*account.key));
  } else {
    const json* oauth = nullptr;
    if (const json* accounts = member(instance, "accounts"); accounts && accounts->is_array())
      for (std::size_t i = 0; i < accounts->size() && !oauth; ++i) {
        const json& element = (*accounts)[i];
        if (!element.is_object()) continue;
        if (derived_account_id(element, i) == account.id || trimmed_text(member(element, "accountId")) == account.id ||
            trimmed_text(member(element, "id")) == account.id)
          oauth = member(element, "oauth");
      }
    if (!oauth) oauth = member(instance, "oauth");
    if (oauth && oauth->is_string() && !trim(oauth->get_ref<const std::string&>()).empty()) {
      api_key = std::string(trim(oauth->get_ref<const std::string&>()));
    } else if (oauth && oauth->is_object()) {
      if (auto token = alias_text(*oauth, {"accessToken", "access_token", "token", "apiKey"})) api_key = *token;
    }
  }
  return json{{"driverKey", driver.driver_key},
              {"providerName", alias_text(instance, {"name"}).value_or("")},
              {"accountId", account.id},
              {"alias", account.alias},
              {"authType", account.auth_type},
              {"baseUrl", account.base_url ? json(*account.base_url) : json(nullptr)},
              {"apiKey", std::move(api_key)},
              {"proxy", account.proxy ? json(*account.proxy) : json(nullptr)},
              {"protocols", driver.default_protocols}};
}

bool window_limit_reached(const json& window) {
  const json* used = member(window, "usedPercent");
  return used && used->is_number() && used->get<double>() >= 100.0;
}

json quota_status_from_result(const json& output, std::string_view provider_name, std::string_view account_id,
                              std::int64_t now_unix_ms) {
  const json o = output.is_object() ? output : json::object();
  auto text_of = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto key : keys)
      if (const json* v = member(o, key); v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  std::string support = trimmed_text(member(o, "supportStatus"));
  if (const json* success = member(o, "success"); success && *success == false && support.empty()) {
    return unsupported_quota_status(provider_name, account_id, "error",
                                    text_of({"errorMessage", "statusMessage", "message"}).value_or("quota query failed"),
                                    now_unix_ms);
  }
  if (support.empty()) support = "supported";
  json record = unsupported_quota_status(provider_name, account_id, support,
                                         text_of({"statusMessage", "errorMessage", "message"}), now_unix_ms);
  record.erase("accountQuotas");
  bool limit = false;
  if (const json* v = member(o, "limitReached"); v && v->is_boolean())
    limit = v->get<bool>();
  else
    limit = window_limit_reached(first_member(o, {"weeklyWindow"})) ||
            window_limit_reached(first_member(o, {"shortTermWindow"}));
  record["limitReached"] = limit;
  if (const json* v = member(o, "allowed"); v && v->is_boolean())
    record["allowed"] = v->get<bool>();
  else
    record["allowed"] = support == "supported" && !limit;
  record["planType"] = first_member(o, {"planType"});
  if (const json* v = member(o, "observedAtUnixMs"); v && v->is_number_integer()) record["observedAtUnixMs"] = *v;
  const json balance = first_member(o, {"balance"});
  json& out = record["balance"];
  if (const json* c = member(balance, "currency"); c && c->is_string())
    out["currency"] = *c;
  else if (const json* c2 = member(o, "currency"); c2 && c2->is_string())
    out["currency"] = *c2;
  auto amount = [&](const char* field, std::initializer_list<std::string_view> aliases) {
    for (const json* source : {&balance, &o})
      for (auto key : aliases)
        if (const json* v = member(*source, key)) {
          out[field] = *v;
          return;
        }
    out[field] = nullptr;
  };
  amount("totalBalance", {"totalBalance", "total"});
  amount("remainPoint", {"remainPoint", "remain_point"});
  for (const char* field : {"cashBalance", "voucherBalance", "credits", "unit", "activeTaskCount"}) amount(field, {field});
  for (const char* window : {"weeklyWindow", "monthlyWindow", "shortTermWindow"}) record[window] = first_member(o, {window});
  return record;
}

}  // namespace vq::provider
