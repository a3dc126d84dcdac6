#include "biz/provider/settings_provider_service.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "biz/provider/provider_summary.hpp"
#include "biz/provider/provider_update.hpp"
#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace vq::provider {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

json failure_result(std::string message, std::uint64_t latency) {
  return json{{"success", false},
              {"latencyMs", latency},
              {"models", json::array()},
              {"modelObjects", json::array()},
              {"errorMessage", std::move(message)}};
}

std::string without_trailing_slashes(std::string_view text) {
  text = trim(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || trim(*text).empty()) return std::nullopt;
  return std::string(trim(*text));
}

// The id of a discovered model value.
std::optional<std::string> model_id_of(const json& value) {
  if (value.is_string()) return non_blank(value.get<std::string>());
  if (value.is_object()) return alias_text(value, {"id", "modelId", "model_id"});
  return std::nullopt;
}

json driver_discovery_result(const extension::ProviderDriverSpec& spec, const json& output, Clock::time_point start) {
  const json o = output.is_object() ? output : json::object();
  json objects = json::array();
  for (const char* key : {"modelObjects", "model_objects"})
    if (auto it = o.find(key); it != o.end() && it->is_array()) {
      objects = *it;
      break;
    }
  json models = json::array();
  if (auto it = o.find("models"); it != o.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) models.push_back(m);
  if (models.empty())
    for (const auto& m : objects)
      if (auto id = model_id_of(m)) models.push_back(*id);
  json flag = o.contains("success") ? o["success"] : (o.contains("ok") ? o["ok"] : json());
  bool success = false;
  if (flag.is_boolean()) success = flag.get<bool>();
  else success = !models.empty();
  if (success) {
    // The service's list may be long: each is looked up in sets, not scanned for every preset.
    std::unordered_set<std::string> known;
    for (const auto& m : objects)
      if (auto id = model_id_of(m)) known.insert(*id);
    std::unordered_set<std::string> listed;
    for (const auto& m : models)
      if (m.is_string()) listed.insert(m.get<std::string>());
    for (const auto& preset : spec.preset_models) {
      auto id = model_id_of(preset);
      if (!id || known.contains(*id)) continue;
      if (listed.insert(*id).second) models.push_back(*id);
      objects.push_back(preset.is_object() ? preset : json{{"id", *id}});
      known.insert(*id);
    }
  }
  for (const auto& protocol : spec.default_protocols) {
    if (trim(protocol).empty()) continue;
    for (auto& m : objects) {
      if (!m.is_object()) continue;
      for (const char* key : {"protocol", "wireProtocol"}) {
        auto it = m.find(key);
        if (it == m.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) m[key] = protocol;
      }
    }
    break;
  }
  json error = nullptr;
  for (const char* key : {"errorMessage", "error_message"})
    if (auto it = o.find(key); it != o.end() && it->is_string()) {
      error = *it;
      break;
    }
  if (error.is_null()) {
    const json pointed = o.value(json::json_pointer("/error/message"), json());
    if (pointed.is_string()) error = pointed;
  }
  if (error.is_null() && !success) {
    auto code = o.find("errorCode");
    error = code != o.end() && code->is_string() ? *code : json("DRIVER_DISCOVERY_FAILED");
  }
  std::uint64_t latency = elapsed_ms(start);
  if (auto it = o.find("latencyMs"); it != o.end() && (it->is_number_unsigned() || (it->is_number_integer() && *it >= 0)))
    latency = it->get<std::uint64_t>();
  return json{{"success", success},
              {"latencyMs", latency},
              {"models", std::move(models)},
              {"modelObjects", std::move(objects)},
              {"errorMessage", std::move(error)}};
}

}  // namespace

SettingsProviderService::SettingsProviderService(std::shared_ptr<ProviderSettingsRepository> repository,
                                                 std::shared_ptr<ProviderDriverExecutor> executor,
                                                 std::shared_ptr<EventPublisher> events)
    : repository_(std::move(repository)), executor_(std::move(executor)), events_(std::move(events)) {}

void SettingsProviderService::changed(const std::vector<std::string>& names, const std::string& reason) {
  quota_cache().invalidate(names);
  if (events_ && !names.empty())
    events_->publish(new_daemon_event("model.catalog_invalidated",
                                      json{{"providerInstanceId", names.front()}, {"reason", reason}}));
}

json SettingsProviderService::list_provider_summaries() {
  json out = json::array();
  const json instances = repository_->list_providers();
  if (!instances.is_array()) return out;
  for (const auto& instance : instances) {
    std::optional<extension::ProviderDriverSpec> driver;
    if (executor_) driver = executor_->find_driver(instance, selected_wire_protocol(instance));
    out.push_back(provider_summary(instance, driver));
  }
  return out;
}

std::string SettingsProviderService::upsert_provider(json request) {
  json merged = merge_provider_update(std::move(request), repository_->list_providers());
  const std::string original = alias_text(merged, {"originalName"}).value_or("");
  std::string stored = repository_->upsert_provider(merged);
  std::vector<std::string> names{alias_text(merged, {"name"}).value_or(stored)};
  if (!original.empty() && original != names.front()) names.push_back(original);
  changed(names, "upsert");
  return stored;
}

bool SettingsProviderService::delete_provider(const std::string& name) {
  const bool found = repository_->delete_provider(name);
  changed({std::string(trim(name))}, "delete");
  return found;
}

bool SettingsProviderService::toggle_provider(const std::string& name, bool enabled) {
  const bool found = repository_->toggle_provider(name, enabled);
  changed({std::string(trim(name))}, "toggle");
  return found;
}

bool SettingsProviderService::update_provider_proxy(const std::string& name, std::optional<std::string> proxy) {
  const bool found = repository_->update_provider_proxy(name, std::move(proxy));
  changed({std::string(trim(name))}, "proxy");
  return found;
}

json SettingsProviderService::get_provider(const std::string& raw_name) {
  const std::string name(trim(raw_name));
  if (name.empty()) throw Error("[INVALID_ARGUMENT] provider name cannot be empty");
  const json instances = repository_->list_providers();
  if (instances.is_array())
    for (const auto& instance : instances)
      if (instance.is_object() && instance.contains("name") && instance["name"] == name) return instance;
  throw Error("[NOT_FOUND] provider '" + name + "' is not configured");
}

rt::Task<json> SettingsProviderService::lookup_provider_quota(std::string name, std::optional<std::string> account_id) {
  const std::int64_t now = unix_ms();
  auto repository = repository_;
  auto executor = executor_;
  auto list = [repository] { return repository->list_providers(); };
  const json instances = co_await rt::spawn_blocking(std::move(list));
  const json* instance = nullptr;
  if (instances.is_array()) {
    for (const auto& candidate : instances)
      if (alias_text(candidate, {"name"}).value_or("") == name) {
        instance = &candidate;
        break;
      }
    for (const auto& candidate : instances)
      if (!instance && ascii_iequals(alias_text(candidate, {"name"}).value_or(""), name)) instance = &candidate;
  }
  const std::string requested = account_id ? std::string(trim(*account_id)) : std::string();
  if (!instance) co_return unsupported_quota_status(name, "", "error", "未找到供应商", now);
  if (!executor) co_return unsupported_quota_status(name, "", "error", "供应商驱动未就绪", now);
  auto driver = executor->find_driver(*instance, selected_wire_protocol(*instance));
  if (!driver || !driver->quota_tool || trim(*driver->quota_tool).empty())
    co_return unsupported_quota_status(name, "", "unsupported", "暂不支持余额查询", now);

  std::vector<ProviderAccount> accounts = provider_accounts(*instance);
  std::erase_if(accounts, [](const ProviderAccount& a) { return !a.enabled; });
  if (!requested.empty()) {
    std::erase_if(accounts, [&](const ProviderAccount& a) { return a.id != requested && a.alias != requested; });
    if (accounts.empty()) co_return unsupported_quota_status(name, requested, "error", "未找到账号", now);
  }
  if (accounts.empty()) {
    const std::string auth = provider_auth_type(*instance, driver);
    if (provider_is_local(*instance, driver) || ascii_iequals(auth, "none"))
      co_return unsupported_quota_status(name, "", "unsupported",
                                         ascii_iequals(auth, "none") ? "本地免密端点暂不支持余额查询" : "本地代理暂不支持余额查询", now);
    co_return unsupported_quota_status(name, "", "not_logged_in", "未配置可用账号", now);
  }

  // Every account's query runs at once; the records keep the account order.
  std::vector<rt::JoinHandle<json>> running;
  for (const ProviderAccount& account : accounts) {
    json arguments = quota_credential_payload(*driver, *instance, account);
    auto query = [](std::shared_ptr<ProviderDriverExecutor> executor, extension::ProviderDriverSpec spec, json arguments,
                    std::string name, std::string account_id) -> rt::Task<json> {
      const std::int64_t now = unix_ms();
      try {
        json output = co_await executor->run_driver_tool_once(std::move(spec), DriverToolKind::quota, std::move(arguments));
        co_return quota_status_from_result(output, name, account_id, now);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        co_return unsupported_quota_status(name, account_id, "error", std::string(e.what()), now);
      }
    };
    running.push_back(rt::spawn(query(executor, *driver, std::move(arguments), name, account.id)));
  }
  json records = json::array();
  for (auto& handle : running) records.push_back(co_await handle.join());
  json answer = records.front();
  for (const auto& record : records)
    if (!requested.empty() && record.value("accountId", "") == requested) {
      answer = record;
      break;
    }
  if (answer.is_object()) answer["accountQuotas"] = records;
  co_return answer;
}

rt::Task<json> SettingsProviderService::test_provider_connection(ProviderConnection c) {
  const auto start = Clock::now();
  auto repository = repository_;
  auto executor = executor_;
  auto list = [repository] { return repository->list_providers(); };
  const json instances = co_await rt::spawn_blocking(std::move(list));
  const json* stored = nullptr;
  if (!c.provider_name.empty() && instances.is_array())
    for (const auto& candidate : instances)
      if (candidate.is_object() && candidate.contains("name") && candidate["name"] == c.provider_name) {
        stored = &candidate;
        break;
      }
  // Settings as the client was shown them: masked user information stands for the stored one.
  const auto stored_url = [&](const char* field, const std::string& sent) {
    const std::string old = stored ? alias_text(*stored, {field}).value_or("") : std::string();
    return is_masked_url(sent) && !old.empty() && mask_url_user_info(old) == sent ? old : sent;
  };
  const std::string requested_base = without_trailing_slashes(stored_url("baseUrl", c.base_url));
  if (c.proxy && is_masked_url(*c.proxy)) c.proxy = stored_url("proxy", *c.proxy);
  std::string key(trim(c.api_key));
  // A key as the client was shown it (masked) stands for the stored one, like an absent key.
  if (is_placeholder_key(std::string_view(key))) key.clear();
  if (key.empty() && stored) {
    const std::string stored_base = without_trailing_slashes(alias_text(*stored, {"baseUrl"}).value_or(""));
    if (requested_base.empty() || stored_base == requested_base) key = alias_text(*stored, {"key"}).value_or("");
  }
  if (is_placeholder_key(std::string_view(key))) key.clear();
  json record = stored ? *stored : json{{"baseUrl", c.base_url}};
  if (!trim(c.driver_key).empty()) {
    record["driverKey"] = std::string(trim(c.driver_key));
  } else if (auto type = non_blank(c.provider_type)) {
    const std::string lowered = ascii_lower(*type);
    if (lowered != "official" && lowered != "custom") record["driverKey"] = *type;
  }
  normalize_driver_key(record);
  if (!requested_base.empty()) record["baseUrl"] = requested_base;
  std::string base = without_trailing_slashes(alias_text(record, {"baseUrl"}).value_or(""));
  std::optional<std::string> proxy = non_blank(c.proxy);
  if (!proxy && stored) proxy = alias_text(*stored, {"proxy"});

  std::optional<extension::ProviderDriverSpec> driver;
  if (executor) driver = executor->find_driver(record, selected_wire_protocol(record));
  if (driver && driver->fixed_base_url) base = without_trailing_slashes(driver->default_base_url);
  if (base.empty()) co_return failure_result("Base URL is empty", elapsed_ms(start));

  if (driver && executor && driver->discover_tool && !trim(*driver->discover_tool).empty()) {
    json arguments{{"driverKey", driver->driver_key},
                   {"baseUrl", base},
                   {"apiKey", key.empty() ? json(nullptr) : json(key)},
                   {"proxy", proxy ? json(*proxy) : json(nullptr)},
                   {"protocols", driver->default_protocols},
                   {"presetModels", driver->preset_models}};
    std::string failure;
    try {
      auto discovery = executor->run_driver_tool_once(*driver, DriverToolKind::discover, std::move(arguments));
      // Cancelled when late, which ends the tool's own requests too.
      std::optional<json> output = co_await rt::timeout(kConnectionTestLimit, std::move(discovery));
      if (output) co_return driver_discovery_result(*driver, *output, start);
      failure = "model discovery timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectionTestLimit).count()) +
                " seconds";
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    co_return failure_result("[DRIVER_UNAVAILABLE] " + failure, elapsed_ms(start));
  }
  auto probe = [base, key, proxy] { return probe_models_over_http(base, key, proxy); };
  co_return co_await rt::spawn_blocking(std::move(probe));
}

}  // namespace vq::provider
