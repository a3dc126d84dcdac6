// Providers and accounts: kept by the core extension in its config.json, edited here
// directly when the extension cannot be called; per-account use counts.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/provider/provider_instance.hpp"
#include "infra/file_settings_repository/repository_internal.hpp"
#include "infra/file_settings_repository/settings_files.hpp"
#include "infra/file_settings_repository/settings_paths.hpp"

namespace vq {

namespace fs = std::filesystem;
using nlohmann::json;
using settings_files::trimmed_string;

namespace {

constexpr std::string_view kListFailed = "@velquine.core list_providers wasm failed: ";

std::string name_of(const json& provider) {
  return provider.is_object() && provider.contains("name") ? trimmed_string(provider["name"]) : std::string();
}

// "apiKey" and "api_key" are accepted spellings of "key" on input; only "key" is stored.
void normalize_secret_fields(json& object) {
  if (!object.contains("key")) {
    for (const char* alias : {"apiKey", "api_key"}) {
      auto it = object.find(alias);
      if (it != object.end() && it->is_string()) {
        object["key"] = *it;
        break;
      }
    }
  }
  object.erase("apiKey");
  object.erase("api_key");
}

// One account id rule everywhere (use counts, secret restoration, routing, quotas).
std::string account_key(const json& account, std::size_t index) { return provider::derived_account_id(account, index); }

std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Keeps the stored secret when the client sent back its masked form.
void restore_masked_key(json& object, const json* stored) {
  auto key = object.find("key");
  if (key == object.end() || !is_masked_secret(*key)) return;
  if (stored && stored->is_object()) {
    auto old = stored->find("key");
    if (old != stored->end() && !is_masked_secret(*old)) {
      *key = *old;
      return;
    }
  }
  object.erase("key");
}

// Keeps a stored URL whose user information the client sent back masked: the first of
// `stored` holding that field with the same masked form gives it back. Masked user information
// that matches nothing stored is no credential and is dropped, never stored.
void restore_masked_urls(json& object, std::initializer_list<const json*> stored) {
  for (const char* field : kProviderUrlFields) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_string() || !is_masked_url(it->get_ref<const std::string&>())) continue;
    const std::string sent = it->get<std::string>();
    const json* original = nullptr;
    for (const json* candidate : stored) {
      if (original || !candidate || !candidate->is_object()) continue;
      auto old = candidate->find(field);
      if (old != candidate->end() && old->is_string() && !is_masked_url(old->get_ref<const std::string&>()) &&
          mask_url_user_info(old->get_ref<const std::string&>()) == sent)
        original = &*old;
    }
    if (original) {
      *it = *original;
    } else {
      const auto scheme = sent.find("://");
      const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
      *it = sent.substr(0, start) + sent.substr(sent.find('@', start) + 1);
    }
  }
}

const json* find_provider(const json& providers, const std::string& name) {
  if (name.empty() || !providers.is_array()) return nullptr;
  for (const auto& p : providers)
    if (name_of(p) == name) return &p;
  return nullptr;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Applies `fn` to each element of an array, or each value of an object.
template <typename Fn>
void for_each_item(json& container, Fn fn) {
  if (container.is_array() || container.is_object())
    for (auto& item : container) fn(item);
}

// Rewrites one string member equal to `from` into `to`.
bool replace_equal(json& object, const char* key, const std::string& from, const std::string& to) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>() != from) return false;
  *it = to;
  return true;
}

// Rewrites one string member starting with `from` + sep into `to` + sep + rest.
bool replace_prefix(json& object, const char* key, const std::string& from, const std::string& to) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || !starts_with(it->get_ref<const std::string&>(), from)) return false;
  *it = to + it->get_ref<const std::string&>().substr(from.size());
  return true;
}

// Renames provider `from` to `to` inside the stored model settings document.
bool rename_in_model_settings(json& doc, const std::string& from, const std::string& to) {
  bool changed = false;
  if (auto groups = doc.find("capabilityGroups"); groups != doc.end())
    for_each_item(*groups, [&](json& group) {
      if (!group.is_object() || !group.contains("members")) return;
      for_each_item(group["members"], [&](json& member) {
        if (!member.is_object()) return;
        if (auto target = member.find("target"); target != member.end())
          changed |= replace_equal(*target, "provider", from, to);
        if (auto fallbacks = member.find("fallbacks"); fallbacks != member.end() && fallbacks->is_array())
          for (auto& fb : *fallbacks) changed |= replace_equal(fb, "providerInstanceId", from, to);
      });
    });
  if (auto slots = doc.find("capabilitySlots"); slots != doc.end())
    for_each_item(*slots, [&](json& slot) {
      for (const char* key : {"boundGroupId", "fallbackGroupId", "fallbackRequestedGroupId"})
        changed |= replace_prefix(slot, key, from + ":", to + ":");
    });
  if (auto categories = doc.find("categories"); categories != doc.end() && categories->is_object())
    for (auto& category : *categories) {
      if (!category.is_object()) continue;
      if (auto primaries = category.find("primaries"); primaries != category.end() && primaries->is_array())
        for (auto& entry : *primaries) {
          if (!entry.is_object()) continue;
          changed |= replace_equal(entry, "providerInstanceId", from, to);
          if (auto fallbacks = entry.find("fallbacks"); fallbacks != entry.end() && fallbacks->is_array())
            for (auto& fb : *fallbacks) changed |= replace_equal(fb, "providerInstanceId", from, to);
          auto id = entry.find("id");
          if (id != entry.end() && id->is_string() && starts_with(id->get_ref<const std::string&>(), from + ":")) {
            const std::string old_id = id->get<std::string>();
            const std::string new_id = to + old_id.substr(from.size());
            *id = new_id;
            changed = true;
            replace_equal(category, "defaultGroupId", old_id, new_id);
          }
        }
      if (auto primary = category.find("defaultPrimary"); primary != category.end())
        changed |= replace_equal(*primary, "providerInstanceId", from, to);
    }
  return changed;
}

}  // namespace

std::shared_ptr<const json> FileSettingsRepository::shared_providers() {
  static const auto kNone = std::make_shared<const json>(json::array());
  if (auto failure = sticky_.get()) {
    log::error(kSettingsLogTarget, "refusing to read providers: " + *failure);
    return kNone;
  }
  std::shared_lock lock(lock_);
  const auto stamp = core_config_stamp();
  std::lock_guard cache_lock(cache_mutex_);
  if (cached_providers_ && cached_stamp_ == stamp) return cached_providers_;
  CoreCall call = call_core_extension("list_providers", json::object());
  json result;
  if (call.kind == CoreCall::Kind::unavailable) {
    result = read_core_config();
  } else if (call.kind == CoreCall::Kind::failure) {
    log::error(kSettingsLogTarget, std::string(kListFailed) + call.failure);
    return kNone;
  } else {
    result = std::move(call.value);
    if (result.is_object() && result.contains("ok") && result["ok"] == false) {
      auto error = result.find("error");
      log::error(kSettingsLogTarget, std::string(kListFailed) +
                          (error != result.end() && error->is_string() ? error->get<std::string>()
                                                                       : std::string("core plugin failed")));
      return kNone;
    }
  }
  json list;
  if (result.is_object() && result.contains("providers") && result["providers"].is_array())
    list = std::move(result["providers"]);
  else if (result.is_array())
    list = std::move(result);
  else
    list = json::array();
  auto shared = std::make_shared<const json>(std::move(list));
  if (settled(stamp)) {
    cached_providers_ = shared;
    cached_stamp_ = stamp;
  }
  return shared;
}

std::shared_ptr<const json> FileSettingsRepository::shared_providers_at_once() {
  return cached_at_once(cached_providers_, cached_stamp_, [this] { return core_config_stamp(); });
}

json FileSettingsRepository::list_providers() {
  json list = *shared_providers();
  // Fresh use counts go into the returned copy only.
  auto usage = settings_files::read_json_lenient(settings_paths::account_usage_path(data_dir_));
  if (usage && usage->is_object() && usage->contains("providers") && (*usage)["providers"].is_object()) {
    const json& by_provider = (*usage)["providers"];
    for (auto& provider : list) {
      auto counts = by_provider.find(name_of(provider));
      if (counts == by_provider.end() || !counts->is_object()) continue;
      auto accounts = provider.find("accounts");
      if (accounts == provider.end() || !accounts->is_array()) continue;
      for (std::size_t i = 0; i < accounts->size(); ++i) {
        json& account = (*accounts)[i];
        if (!account.is_object()) continue;
        auto stored_it = counts->find(account_key(account, i));
        if (stored_it == counts->end()) continue;
        auto stored = as_unsigned(*stored_it);
        if (!stored) continue;
        std::uint64_t count = *stored;
        if (auto own_it = account.find("useCount"); own_it != account.end())
          if (auto own = as_unsigned(*own_it)) count = std::max(count, *own);
        account["useCount"] = count;
      }
    }
  }
  return list;
}

std::vector<std::pair<fs::path, json>> FileSettingsRepository::prepare_rename_cascade(const std::string& from,
                                                                                     const std::string& to) {
  std::vector<std::pair<fs::path, json>> files;
  json doc = normalize_model_settings(*load_model_settings_document());
  if (rename_in_model_settings(doc, from, to)) files.emplace_back(settings_paths::models_path(data_dir_), doc);

  std::error_code ec;
  std::vector<fs::path> agent_files;
  for (fs::directory_iterator it(settings_paths::agents_dir(data_dir_), ec), end; !ec && it != end; it.increment(ec))
    agent_files.push_back(it->path() / "agent.json");
  std::sort(agent_files.begin(), agent_files.end());
  for (const auto& path : agent_files) {
    if (!settings_files::is_regular_file(path)) continue;
    auto profile = settings_files::read_json_lenient(path);
    if (!profile || !profile->is_object()) continue;
    auto model = profile->find("model");
    if (model == profile->end() || !model->is_string()) continue;
    const std::string text = model->get<std::string>();
    if (starts_with(text, from + "/"))
      *model = to + text.substr(from.size());
    else if (starts_with(text, "group:" + from + ":"))
      *model = "group:" + to + text.substr(6 + from.size());
    else
      continue;
    files.emplace_back(path, std::move(*profile));
  }
  return files;
}

std::string FileSettingsRepository::upsert_provider(const json& payload_in) {
  std::unique_lock lock(lock_);
  check_sticky();
  const json config = read_core_config();
  const json providers =
      config.is_object() && config.contains("providers") && config["providers"].is_array() ? config["providers"] : json::array();
  if (!payload_in.is_object()) throw Error("PROVIDER_INVALID_ARGUMENT: provider payload must be an object");
  json payload = payload_in;
  normalize_secret_fields(payload);

  const std::string original = payload.contains("originalName") ? trimmed_string(payload["originalName"]) : "";
  const std::string name = name_of(payload);
  const json* existing = find_provider(providers, original);
  if (!existing) existing = find_provider(providers, name);

  restore_masked_key(payload, existing);
  restore_masked_urls(payload, {existing});
  if (auto accounts = payload.find("accounts"); accounts != payload.end()) {
    if (!accounts->is_array()) throw Error("PROVIDER_INVALID_ARGUMENT: provider accounts must be an array");
    const json* old_accounts = nullptr;
    if (existing && existing->contains("accounts") && (*existing)["accounts"].is_array())
      old_accounts = &(*existing)["accounts"];
    for (std::size_t i = 0; i < accounts->size(); ++i) {
      json& account = (*accounts)[i];
      if (!account.is_object()) continue;
      normalize_secret_fields(account);
      const json* match = nullptr;
      if (old_accounts) {
        const std::string wanted = account_key(account, i);
        for (std::size_t j = 0; j < old_accounts->size() && !match; ++j)
          if (account_key((*old_accounts)[j], j) == wanted) match = &(*old_accounts)[j];
      }
      // An account listed from an instance without accounts shows the instance's own URLs.
      restore_masked_urls(account, {match, existing});
      if (account.contains("key") && is_masked_secret(account["key"])) restore_masked_key(account, match);
    }
  }
  if (name.empty()) throw Error("provider name is required");

  std::vector<std::pair<fs::path, json>> cascade;
  if (!original.empty() && original != name) {
    if (find_provider(providers, name))
      throw Error("[CONFLICT] provider '" + name + "' already exists; cannot rename '" + original + "' onto it");
    cascade = prepare_rename_cascade(original, name);
  }

  std::vector<fs::path> files{settings_paths::core_config_path(data_dir_)};
  for (const auto& [path, doc] : cascade) files.push_back(path);

  json stored_name = run_provider_transaction(files, [&]() -> json {
    std::string result_name;
    CoreCall call = call_core_extension("upsert_provider", payload);
    if (call.kind == CoreCall::Kind::unavailable) {
      json entry = payload;
      entry.erase("originalName");
      json cfg = read_core_config();
      if (!cfg.is_object()) cfg = json{{"providers", json::array()}};
      if (!cfg.contains("providers")) cfg["providers"] = json::array();
      json& list = cfg["providers"];
      if (!list.is_array()) throw Error("provider config providers must be an array");
      auto match = std::find_if(list.begin(), list.end(), [&](const json& p) {
        const std::string n = name_of(p);
        return n == name || (!original.empty() && n == original);
      });
      if (match != list.end())
        *match = std::move(entry);
      else
        list.push_back(std::move(entry));
      write_core_config(cfg);
      result_name = name;
    } else if (call.kind == CoreCall::Kind::failure) {
      throw Error(call.failure);
    } else {
      const json& r = call.value;
      if (r.is_object() && r.contains("ok") && r["ok"] == false) {
        auto error = r.find("error");
        throw Error(error != r.end() && error->is_string() ? error->get<std::string>() : "core plugin upsert failed");
      }
      result_name = name_of(r);
      if (result_name.empty()) result_name = name;
    }
    for (const auto& [path, doc] : cascade) settings_files::write_json_file(path, doc);
    return result_name;
  });
  return stored_name.get<std::string>();
}

bool FileSettingsRepository::change_named_provider(std::string_view method, const json& arguments,
                                                   const std::function<bool(json& providers)>& direct_edit,
                                                   bool found_by_default) {
  std::unique_lock lock(lock_);
  json found = run_provider_transaction({settings_paths::core_config_path(data_dir_)}, [&]() -> json {
    CoreCall call = call_core_extension(method, arguments);
    if (call.kind == CoreCall::Kind::unavailable) {
      json cfg = read_core_config();
      if (!cfg.is_object() || !cfg.contains("providers") || !cfg["providers"].is_array()) return false;
      if (!direct_edit(cfg["providers"])) return false;
      write_core_config(cfg);
      return true;
    }
    if (call.kind == CoreCall::Kind::failure) throw Error(call.failure);
    const json& r = call.value;
    auto flag = r.is_object() ? r.find("found") : r.end();
    const bool has_flag = r.is_object() && flag != r.end() && flag->is_boolean();
    return found_by_default ? !(has_flag && !flag->get<bool>()) : (has_flag && flag->get<bool>());
  });
  return found.get<bool>();
}

bool FileSettingsRepository::delete_provider(std::string_view name) {
  const std::string wanted(vq::trim(name));
  return change_named_provider(
      "delete_provider", json{{"name", name}},
      [&](json& providers) {
        auto before = providers.size();
        json kept = json::array();
        for (auto& p : providers)
          if (name_of(p) != wanted) kept.push_back(std::move(p));
        providers = std::move(kept);
        return providers.size() != before;
      },
      true);
}

bool FileSettingsRepository::toggle_provider(std::string_view name, bool enabled) {
  const std::string wanted(vq::trim(name));
  return change_named_provider(
      "toggle_provider", json{{"name", name}, {"enabled", enabled}},
      [&](json& providers) {
        for (auto& p : providers)
          if (name_of(p) == wanted) {
            p["enabled"] = enabled;
            return true;
          }
        return false;
      },
      false);
}

bool FileSettingsRepository::update_provider_proxy(std::string_view name, std::optional<std::string> proxy) {
  const std::string wanted(vq::trim(name));
  if (proxy && is_masked_url(*proxy)) {
    json sent{{"proxy", *proxy}};
    const json providers = list_providers();
    restore_masked_urls(sent, {find_provider(providers, wanted)});
    proxy = sent["proxy"].get<std::string>();
  }
  return change_named_provider(
      "update_provider_proxy", json{{"name", name}, {"proxy", proxy ? json(*proxy) : json(nullptr)}},
      [&](json& providers) {
        for (auto& p : providers)
          if (name_of(p) == wanted) {
            if (proxy)
              p["proxy"] = *proxy;
            else
              p.erase("proxy");
            return true;
          }
        return false;
      },
      false);
}

std::uint64_t FileSettingsRepository::record_account_usage(std::string_view provider_name, std::string_view account_id) {
  std::unique_lock lock(lock_);
  check_sticky();
  const std::string provider(vq::trim(provider_name));
  const std::string account(vq::trim(account_id));
  if (provider.empty() || account.empty())
    throw Error("ACCOUNT_USAGE_INVALID_ARGUMENT: providerName and accountId are required");
  const fs::path path = settings_paths::account_usage_path(data_dir_);
  json doc = settings_files::read_json_lenient(path).value_or(json::object());
  if (!doc.is_object()) doc = json::object();
  if (!doc.contains("providers")) doc["providers"] = json::object();
  json& providers = doc["providers"];
  if (!providers.is_object()) throw Error("ACCOUNT_USAGE_INVALID: stored providers must be an object");
  if (!providers.contains(provider)) providers[provider] = json::object();
  json& entry = providers[provider];
  if (!entry.is_object()) throw Error("ACCOUNT_USAGE_INVALID: stored provider '" + provider + "' must be an object");
  std::uint64_t count = 1;
  if (auto it = entry.find(account); it != entry.end())
    if (auto stored = as_unsigned(*it))
      count = *stored == std::numeric_limits<std::uint64_t>::max() ? *stored : *stored + 1;
  entry[account] = count;
  settings_files::write_json_file(path, doc);
  return count;
}

}  // namespace vq
