// Connect rows of the first stage for space capabilities, daemon information, the space and
// category settings and the provider instances.
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "biz/daemon/platform_record.hpp"
#include "biz/provider/provider_model_discovery.hpp"
#include "biz/services/space_capability_service.hpp"
#include "common/error.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_dispatch_early.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rpc/rpc_internal.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto kSnapshotFresh = std::chrono::milliseconds(500);

// The last space settings document read, with the time it was read.
struct SettingsSnapshotCache {
  std::mutex mutex;
  std::optional<std::pair<json, Clock::time_point>> value;
};

SettingsSnapshotCache& settings_snapshot_cache() {
  static SettingsSnapshotCache cache;
  return cache;
}

std::optional<json> fresh_settings_snapshot() {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.value && Clock::now() - cache.value->second < kSnapshotFresh) return cache.value->first;
  return std::nullopt;
}

void store_settings_snapshot(const json& document) {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  cache.value.emplace(document, Clock::now());
}

Task<Response> blocking(std::function<Response()> body) {
  auto work = run_blocking_dispatch(std::move(body));
  co_return co_await std::move(work);
}

// The request string `names` parsed as JSON, else a copy of the whole request.
json parsed_member_or_request(const json& request, std::initializer_list<std::string_view> names) {
  if (auto text = first_string_field(request, names)) {
    try {
      return json::parse(*text);
    } catch (const json::exception&) {
    }
  }
  return request;
}

json category_view(const json& document) {
  json categories = json::object();
  std::uint64_t updated_at = 0;
  if (document.is_object()) {
    if (auto it = document.find("categories"); it != document.end()) categories = *it;
    if (auto it = document.find("updatedAtUnixMs"); it != document.end() && it->is_number_integer() && *it >= 0)
      updated_at = it->get<std::uint64_t>();
  }
  return {{"categories", std::move(categories)}, {"updatedAtUnixMs", updated_at}};
}

// Runs a settings write: success clears the snapshot; a message with the repository's
// invalid-argument prefix is the caller's fault, anything else a write failure.
Task<Response> settings_write(ConnectRequest req, std::string_view invalid_prefix,
                              std::function<json(ModelSettingsRepository&, const json&)> write) {
  auto settings = req.state->settings;
  auto body = [settings, request = std::move(req.request), prefix = std::string(invalid_prefix),
               write = std::move(write)]() -> Response {
    try {
      if (!settings) throw Error(rpc::unavailable("settings repository"));
      json answer = write(*settings, request);
      clear_settings_snapshot_cache();
      return connect_unary_json_response(answer);
    } catch (const Error& e) {
      const std::string_view message = e.what();
      if (!prefix.empty() && message.starts_with(prefix))
        return connect_error_response(400, "invalid_argument", message);
      return connect_error_response(500, "settings_write_failed", message);
    }
  };
  return blocking(std::move(body));
}

// Provider writes answer 200 either way; a failure travels in `errorMessage`.
json provider_write_answer(bool success, const std::string& name, std::optional<std::string> error) {
  return {{"success", success},
          {"name", name},
          {"requiresRestart", false},
          {"errorMessage", error ? json(*error) : json(nullptr)}};
}

std::shared_ptr<ProviderSettingsRepository> require_providers(const std::shared_ptr<ProviderSettingsRepository>& store) {
  if (!store) throw Error(rpc::unavailable("provider settings store"));
  return store;
}

// A provider change that answers only `success`: what the store returns, false when it fails.
Task<Response> provider_switch(ConnectRequest req,
                               std::function<bool(ProviderSettingsRepository&, const std::string&)> change,
                               std::function<bool(provider::ProviderService&, const std::string&)> through_service) {
  std::string name = first_string_field(req.request, {"name"}).value_or("");
  auto body = [store = req.state->provider_settings, service = req.state->providers, name = std::move(name),
               change = std::move(change), through_service = std::move(through_service)]() -> Response {
    bool success = false;
    try {
      success = service ? through_service(*service, name) : change(*require_providers(store), name);
    } catch (const Error&) {
    }
    return connect_unary_json_response({{"success", success}});
  };
  return blocking(std::move(body));
}

}  // namespace

void clear_settings_snapshot_cache() {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  cache.value.reset();
}

namespace early {

Task<Response> space_capabilities(ConnectRequest req) {
  std::string space_id = first_string_field(req.request, {"spaceId", "space_id", "id"}).value_or("default");
  auto body = [service = req.state->space_capabilities, space_id = std::move(space_id)]() -> Response {
    try {
      if (!service) throw Error(rpc::unavailable("space capability service"));
      services::SpaceCapabilityDetail detail = service->capability_detail(space_id);
      json out = detail.snapshot.is_object() ? detail.snapshot : json::object();
      out["categories"] = detail.categories;
      out["providers"] = std::move(detail.providers);
      out["models"] = std::move(detail.models);
      out["snapshot"] = std::move(detail.snapshot);
      return connect_unary_json_response(out);
    } catch (const Error& e) {
      return connect_error_from_message(e.what());
    }
  };
  return blocking(std::move(body));
}

Task<Response> daemon_info(ConnectRequest req) {
  const auto r = daemon::daemon_platform_record(req.state->started_at_unix_ms);
  co_return connect_unary_json_response({{"daemonVersion", r.version},
                                         {"platform", r.platform},
                                         {"processArchitecture", r.architecture},
                                         {"startedAtUnixMs", r.started_at_unix_ms}});
}

Task<Response> get_space_settings(ConnectRequest req) {
  auto body = [settings = req.state->settings]() -> Response {
    std::optional<json> document = fresh_settings_snapshot();
    if (!document) {
      try {
        if (!settings) throw Error(rpc::unavailable("settings repository"));
        document = settings->get_model_settings();
      } catch (const Error& e) {
        return connect_error_response(500, "settings_read_failed", e.what());
      }
      store_settings_snapshot(*document);
    }
    json categories = nullptr;
    if (document->is_object())
      if (auto it = document->find("categories"); it != document->end()) categories = *it;
    return connect_unary_json_response({{"categories", std::move(categories)}, {"settingsJson", document->dump()}});
  };
  return blocking(std::move(body));
}

Task<Response> get_category_settings(ConnectRequest req) {
  auto body = [settings = req.state->settings]() -> Response {
    json document;
    try {
      if (!settings) throw Error(rpc::unavailable("settings repository"));
      document = settings->get_model_settings();
    } catch (const Error& e) {
      return connect_error_response(500, "settings_read_failed", e.what());
    }
    return connect_unary_json_response(category_view(document));
  };
  return blocking(std::move(body));
}

Task<Response> save_category_settings(ConnectRequest req) {
  return settings_write(std::move(req), "CATEGORY_SETTINGS_INVALID_ARGUMENT:",
                        [](ModelSettingsRepository& s, const json& request) {
                          return category_view(s.update_category_settings(request));
                        });
}

Task<Response> update_space_settings(ConnectRequest req) {
  return settings_write(std::move(req), "SPACE_SETTINGS_INVALID_ARGUMENT:",
                        [](ModelSettingsRepository& s, const json& request) { return s.update_root_settings(request); });
}

Task<Response> save_space_settings(ConnectRequest req) {
  req.request = parsed_member_or_request(req.request, {"settingsJson", "settings_json", "settings"});
  // No prefix: every failure of a whole-document save is a write failure.
  return settings_write(std::move(req), "", [](ModelSettingsRepository& s, const json& document) {
    s.save_model_settings(document);
    return json{{"success", true}};
  });
}

Task<Response> upsert_provider(ConnectRequest req) {
  json provider = parsed_member_or_request(req.request, {"providerJson", "provider_json"});
  std::string name = first_string_field(provider, {"name"}).value_or("");
  auto body = [store = req.state->provider_settings, service = req.state->providers, provider = std::move(provider),
               name = std::move(name)]() -> Response {
    try {
      // The provider service merges masked keys with the stored ones and drops cached quotas.
      const std::string stored =
          service ? service->upsert_provider(provider) : require_providers(store)->upsert_provider(provider);
      clear_settings_snapshot_cache();
      return connect_unary_json_response(provider_write_answer(true, stored, std::nullopt));
    } catch (const Error& e) {
      return connect_unary_json_response(provider_write_answer(false, name, e.what()));
    }
  };
  return blocking(std::move(body));
}

Task<Response> test_provider(ConnectRequest req) {
  const json& r = req.request;
  provider::ProviderConnection connection{
      first_string_field(r, {"baseUrl", "base_url"}).value_or(""),
      first_string_field(r, {"key", "apiKey", "api_key"}).value_or(""),
      first_string_field(r, {"proxy"}),
      first_string_field(r, {"providerName", "provider_name"}).value_or(""),
      first_string_field(r, {"driverKey", "driver_key", "officialProvider", "official_provider"}).value_or(""),
      first_string_field(r, {"providerType", "provider_type"})};
  auto discovery = req.state->provider_models;
  std::string failure;
  try {
    if (!discovery) throw Error(rpc::unavailable("provider model discovery"));
    auto work = discovery->discover_provider_models(std::move(connection));
    provider::DiscoveredModels found = co_await std::move(work);
    co_return connect_unary_json_response({{"success", true},
                                           {"latencyMs", found.latency_ms},
                                           {"models", found.models},
                                           {"modelObjects", found.model_objects},
                                           {"errorMessage", nullptr}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return connect_unary_json_response({{"success", false},
                                         {"latencyMs", 0},
                                         {"models", json::array()},
                                         {"modelObjects", json::array()},
                                         {"errorMessage", failure}});
}

Task<Response> delete_provider(ConnectRequest req) {
  std::string name = first_string_field(req.request, {"name"}).value_or("");
  auto body = [store = req.state->provider_settings, service = req.state->providers, name = std::move(name)]() -> Response {
    try {
      // A provider that is already gone leaves nothing to remove.
      if (service)
        service->delete_provider(name);
      else
        require_providers(store)->delete_provider(name);
      return connect_unary_json_response(provider_write_answer(true, name, std::nullopt));
    } catch (const Error& e) {
      return connect_unary_json_response(provider_write_answer(false, name, e.what()));
    }
  };
  return blocking(std::move(body));
}

Task<Response> toggle_provider(ConnectRequest req) {
  // Only the JSON value false disables.
  bool enabled = true;
  if (auto it = req.request.find("enabled"); it != req.request.end() && it->is_boolean()) enabled = it->get<bool>();
  return provider_switch(
      std::move(req),
      [enabled](ProviderSettingsRepository& store, const std::string& name) { return store.toggle_provider(name, enabled); },
      [enabled](provider::ProviderService& service, const std::string& name) {
        return service.toggle_provider(name, enabled);
      });
}

Task<Response> set_provider_proxy(ConnectRequest req) {
  auto proxy = first_string_field(req.request, {"proxy"});  // absent: clear the proxy
  return provider_switch(
      std::move(req),
      [proxy](ProviderSettingsRepository& store, const std::string& name) { return store.update_provider_proxy(name, proxy); },
      [proxy](provider::ProviderService& service, const std::string& name) {
        return service.update_provider_proxy(name, proxy);
      });
}

Task<Response> list_providers(ConnectRequest req) {
  auto body = [store = req.state->provider_settings, service = req.state->providers]() -> Response {
    // The stored list carries credentials; a client only ever sees it masked.
    json providers = json::array();
    try {
      providers = service ? service->list_provider_summaries()
                          : (store ? mask_provider_secrets(store->list_providers()) : json::array());
    } catch (const Error&) {
    }
    if (!providers.is_array()) providers = json::array();
    json names = json::array();
    for (const auto& p : providers)
      if (auto name = first_string_field(p, {"name"})) names.push_back(*name);
    return connect_unary_json_response(
        {{"providers", providers}, {"providersJson", providers.dump()}, {"names", std::move(names)}});
  };
  return blocking(std::move(body));
}

}  // namespace early
}  // namespace vq::http
