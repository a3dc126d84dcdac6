#include "biz/provider/provider_update.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/provider/provider_instance.hpp"

namespace vq::provider {

using nlohmann::json;

namespace {

// (camelCase, snake_case, further sources of the camelCase key).
struct AliasRow {
  const char* camel;
  const char* snake;
  std::vector<const char*> more;
};

const std::vector<AliasRow>& alias_rows() {
  static const std::vector<AliasRow> rows = {
      {"displayName", "display_name", {}},
      {"magpieLabel", "magpie_label", {}},
      {"ownedBy", "owned_by", {}},
      {"contextWindow", "context_window", {"contextLength", "context_length"}},
      {"contextLength", "context_length", {"contextWindow"}},
      {"maxInputTokens", "max_input_tokens", {"contextWindow"}},
      {"maxOutputTokens", "max_output_tokens", {}},
      {"nativeEndpoints", "native_endpoints", {}},
      {"reasoningLevels", "reasoning_levels", {}},
      {"supportedReasoningLevels", "supported_reasoning_levels", {}},
      {"serviceTiers", "service_tiers", {}},
      {"createdAt", "created_at", {}},
  };
  return rows;
}

void fill_pair(json& object, const char* camel, const char* snake, const std::vector<const char*>& more) {
  if (!object.contains(camel)) {
    if (object.contains(snake))
      object[camel] = object[snake];
    else
      for (const char* source : more)
        if (object.contains(source)) {
          object[camel] = object[source];
          break;
        }
  }
  if (!object.contains(snake) && object.contains(camel)) object[snake] = object[camel];
}

bool is_placeholder_member(const json& object, const char* key) {
  auto it = object.find(key);
  return is_placeholder_key(it == object.end() ? nullptr : &*it);
}

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string protocol_of(const json& model) {
  std::string p = text_member(model, "protocol");
  return p.empty() ? text_member(model, "wireProtocol") : p;
}

// Field-wise merge of a stored model object into the request's (step 8.3).
void merge_model_object(json& request, const json& stored) {
  for (auto& [field, value] : stored.items()) {
    if (value.is_null()) continue;
    auto it = request.find(field);
    if (it == request.end() || it->is_null()) {
      request[field] = value;
    } else if ((it->is_object() && value.is_object() && it->empty()) ||
               (it->is_array() && value.is_array() && it->empty())) {
      *it = value;
    } else if (it->is_object() && value.is_object()) {
      for (auto& [nested, nested_value] : value.items()) {
        if (nested_value.is_null()) continue;
        auto n = it->find(nested);
        if (n == it->end() || n->is_null()) (*it)[nested] = nested_value;
      }
    }
  }
}

void merge_model_objects(json& request, const json& stored) {
  const json* stored_models = stored.contains("modelObjects") && stored["modelObjects"].is_array() ? &stored["modelObjects"] : nullptr;
  bool any = false;
  if (stored_models)
    for (const auto& m : *stored_models) any |= m.is_object() && m.contains("id") && m["id"].is_string();
  if (!any) return;
  std::map<std::pair<std::string, std::string>, const json*> by_key;
  for (const auto& m : *stored_models)
    if (m.is_object() && m.contains("id") && m["id"].is_string())
      by_key.emplace(std::make_pair(m["id"].get<std::string>(), protocol_of(m)), &m);
  auto it = request.find("modelObjects");
  if (it == request.end() || !it->is_array()) {
    request["modelObjects"] = *stored_models;
    return;
  }
  std::set<std::string> ids;
  for (auto& m : *it) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
    const std::string id = m["id"].get<std::string>();
    ids.insert(id);
    const json* counterpart = nullptr;
    if (auto exact = by_key.find({id, protocol_of(m)}); exact != by_key.end()) counterpart = exact->second;
    for (const auto& [key, candidate] : by_key)
      if (!counterpart && key.first == id) counterpart = candidate;
    if (counterpart) merge_model_object(m, *counterpart);
    normalize_model_object(m);
  }
  if (auto models = request.find("models"); models != request.end() && models->is_array()) {
    for (const auto& name : *models) {
      if (!name.is_string() || ids.count(name.get<std::string>())) continue;
      json added;
      if (auto found = by_key.find({name.get<std::string>(), ""}); found != by_key.end())
        added = *found->second;
      else
        added = json{{"id", name}, {"protocol", ""}};
      normalize_model_object(added);
      ids.insert(name.get<std::string>());
      it->push_back(std::move(added));
    }
  }
}

// Step 12: secrets of request accounts sent back masked or without a key.
void restore_account_secrets(json& accounts, const json& stored) {
  const json* stored_accounts = stored.contains("accounts") && stored["accounts"].is_array() ? &stored["accounts"] : nullptr;
  if (!stored_accounts) return;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    json& account = accounts[i];
    if (!account.is_object() || !is_placeholder_member(account, "key")) continue;
    const std::string wanted = derived_account_id(account, i);
    const json* match = nullptr;
    for (std::size_t j = 0; j < stored_accounts->size() && !match; ++j) {
      const json& candidate = (*stored_accounts)[j];
      if (!candidate.is_object()) continue;
      if (derived_account_id(candidate, j) == wanted || text_member(candidate, "accountId") == wanted) match = &candidate;
    }
    if (!match) {
      // A placeholder that matches no stored account is no credential: never store it.
      if (account.contains("key") && account["key"].is_string()) account.erase("key");
      continue;
    }
    if (!is_placeholder_member(*match, "key")) account["key"] = (*match)["key"];
    else if (account.contains("key") && account["key"].is_string()) account.erase("key");
    auto own = account.find("oauth");
    auto old = match->find("oauth");
    if (is_empty_oauth(own == account.end() ? nullptr : &*own) && old != match->end() && !is_empty_oauth(&*old))
      account["oauth"] = *old;
  }
}

// Accounts keep the id they were saved with: an account without id/accountId/alias gets
// "account-<n>" with the first n no other account of the instance uses, so removing or
// reordering accounts never hands one account's id (and with it its key) to another.
void assign_account_ids(json& accounts) {
  std::set<std::string> taken;
  for (std::size_t i = 0; i < accounts.size(); ++i)
    if (accounts[i].is_object())
      if (auto id = alias_text(accounts[i], {"id", "accountId", "alias"})) taken.insert(*id);
  std::size_t next = 0;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    json& account = accounts[i];
    if (!account.is_object() || alias_text(account, {"id", "accountId", "alias"})) continue;
    std::string id = "account-" + std::to_string(i);
    while (taken.count(id)) id = "account-" + std::to_string(next++);
    taken.insert(id);
    account["id"] = id;
  }
}

void mirror_key(json& request) {
  auto accounts = request.find("accounts");
  if (accounts == request.end() || !accounts->is_array() || accounts->empty()) return;
  std::size_t selected = accounts->size();
  for (std::size_t i = 0; i < accounts->size() && selected == accounts->size(); ++i)
    if (strict_true((*accounts)[i], "preferred")) selected = i;
  for (std::size_t i = 0; i < accounts->size() && selected == accounts->size(); ++i)
    if ((*accounts)[i].is_object() && not_false((*accounts)[i], "enabled")) selected = i;
  if (selected == accounts->size()) selected = 0;
  json& account = (*accounts)[selected];
  if (!account.is_object()) return;
  if (!is_placeholder_member(account, "key"))
    request["key"] = account["key"];
  else if (!is_placeholder_member(request, "key"))
    account["key"] = request["key"];
}

// Masked placeholders are never stored as keys.
void drop_placeholder_key(json& object) {
  for (const char* field : {"key", "apiKey", "api_key"})
    if (auto it = object.find(field); it != object.end() && it->is_string() && is_placeholder_key(std::string_view(it->get_ref<const std::string&>())))
      object.erase(it);
}

}  // namespace

void normalize_model_object(json& model) {
  if (!model.is_object()) return;
  for (const auto& row : alias_rows()) fill_pair(model, row.camel, row.snake, row.more);
  if (auto pricing = model.find("pricing"); pricing != model.end() && pricing->is_object()) {
    fill_pair(*pricing, "inputCacheRead", "input_cache_read", {});
    fill_pair(*pricing, "inputCacheWrite", "input_cache_write", {});
  }
}

void normalize_driver_key(json& instance) {
  if (!instance.is_object()) return;
  for (const char* key : {"driverKey", "driver_key"})
    if (auto it = instance.find(key); it != instance.end() && !it->is_null()) return;
  if (auto key = alias_text(instance, {"officialProvider", "official_provider"})) {
    instance["driverKey"] = *key;
    return;
  }
  if (auto type = alias_text(instance, {"providerType", "provider_type"})) {
    const std::string lowered = ascii_lower(*type);
    if (lowered != "official" && lowered != "custom") instance["driverKey"] = *type;
  }
}

json merge_provider_update(json request, const json& stored_instances) {
  if (!request.is_object()) throw Error("[INVALID_ARGUMENT] provider payload must be an object");
  const std::string name = alias_text(request, {"name"}).value_or("");
  if (name.empty()) throw Error("[INVALID_ARGUMENT] provider name cannot be empty");
  if (name.size() > 128) throw Error("[INVALID_ARGUMENT] provider name is too long");
  request["name"] = name;
  normalize_driver_key(request);
  if (!alias_text(request, {"routingStrategy"})) {
    if (auto it = request.find("routing_strategy"); it != request.end()) request["routingStrategy"] = *it;
    request.erase("routing_strategy");
  }
  if (strict_true(request, "isDefault") && stored_instances.is_array())
    for (const auto& other : stored_instances)
      if (alias_text(other, {"name"}).value_or("") != name && strict_true(other, "isDefault"))
        throw Error("[CONFLICT] another provider '" + alias_text(other, {"name"}).value_or("") + "' is already default");

  const std::string original = alias_text(request, {"originalName"}).value_or("");
  const json* stored = nullptr;
  if (stored_instances.is_array())
    for (const auto& candidate : stored_instances) {
      const std::string candidate_name = alias_text(candidate, {"name"}).value_or("");
      if (candidate_name == name || (!original.empty() && candidate_name == original)) {
        stored = &candidate;
        break;
      }
    }

  if (stored) {
    if (!request.contains("icon") && stored->contains("icon")) request["icon"] = (*stored)["icon"];
    merge_model_objects(request, *stored);
    if (!alias_text(request, {"routingStrategy"})) {
      if (stored->contains("routingStrategy"))
        request["routingStrategy"] = (*stored)["routingStrategy"];
      else if (stored->contains("routing_strategy"))
        request["routingStrategy"] = (*stored)["routing_strategy"];
    }
    if (is_placeholder_member(request, "key") && !is_placeholder_member(*stored, "key")) request["key"] = (*stored)["key"];
    if (!request.contains("accounts") && stored->contains("accounts")) request["accounts"] = (*stored)["accounts"];
    if (auto accounts = request.find("accounts"); accounts != request.end() && accounts->is_array())
      restore_account_secrets(*accounts, *stored);
  }
  mirror_key(request);
  drop_placeholder_key(request);
  if (auto accounts = request.find("accounts"); accounts != request.end() && accounts->is_array()) {
    for (auto& account : *accounts)
      if (account.is_object()) drop_placeholder_key(account);
    assign_account_ids(*accounts);
  }
  return request;
}

void check_driver_binding(const extension::ProviderDriverSpec& driver, std::string_view requested_id) {
  const std::string_view requested = trim(requested_id);
  if (requested.empty()) throw Error("[INVALID_ARGUMENT] driver id cannot be empty");
  const std::string_view bound = trim(driver.id).empty() ? trim(driver.driver_key) : trim(driver.id);
  if (requested != bound)
    throw Error("[FORBIDDEN] driver '" + std::string(requested) + "' is not bound to provider driver '" +
                std::string(bound) + "'");
}

std::string validate_panel_asset_path(std::string_view raw) {
  const std::string_view path = trim(raw);
  if (path.empty()) throw Error("[INVALID_ARGUMENT] panel asset path cannot be empty");
  if (path.find('\\') != std::string_view::npos)
    throw Error("[INVALID_ARGUMENT] panel asset path must use forward slashes");
  if (path.find('\0') != std::string_view::npos) throw Error("[INVALID_ARGUMENT] panel asset path must not contain NUL");
  const std::string outside = "[INVALID_ARGUMENT] panel asset '" + std::string(path) + "' must stay inside the extension package";
  if (path.starts_with('/')) throw Error(outside);
  std::string joined;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Empty and "." segments are dropped; any other must name one plain file or folder.
    if (!part.empty() && part != "." && !layout::is_plain_segment(part)) throw Error(outside);
    if (!part.empty() && part != ".") {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    start = end + 1;
  }
  const std::string lowered = ascii_lower(joined);
  if (!lowered.ends_with(".html") && !lowered.ends_with(".htm"))
    throw Error("[INVALID_ARGUMENT] panel asset '" + std::string(path) + "' must be an .html or .htm file");
  return joined;
}

}  // namespace vq::provider
