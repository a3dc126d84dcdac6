// Connect methods for the provider instances. Writes answer 200 either way, a failure in
// `errorMessage`; a running provider service takes the write (it merges masked keys with the
// stored ones and drops cached quotas), else the settings store does.
#include "biz/provider/provider_model_discovery.hpp"
#include "common/error.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc_internal.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vq::http::connect_methods {
namespace {

// Provider writes answer 200 either way; a failure travels in `errorMessage`.
json provider_write_answer(bool success, const std::string& name, std::optional<std::string> error) {
  return {{"success", success},
          {"name", name},
          {"requiresRestart", false},
          {"errorMessage", error ? json(*error) : json(nullptr)}};
}

std::shared_ptr<ProviderSettingsRepository> require_providers(
    const std::shared_ptr<ProviderSettingsRepository>& store) {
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
  return run_blocking_dispatch(std::move(body));
}

}  // namespace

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
  return run_blocking_dispatch(std::move(body));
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
  auto body = [store = req.state->provider_settings, service = req.state->providers,
               name = std::move(name)]() -> Response {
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
  return run_blocking_dispatch(std::move(body));
}

Task<Response> toggle_provider(ConnectRequest req) {
  // Only the JSON value false disables.
  bool enabled = true;
  if (auto it = req.request.find("enabled"); it != req.request.end() && it->is_boolean()) enabled = it->get<bool>();
  return provider_switch(
      std::move(req),
      [enabled](ProviderSettingsRepository& store, const std::string& name) {
        return store.toggle_provider(name, enabled);
      },
      [enabled](provider::ProviderService& service, const std::string& name) {
        return service.toggle_provider(name, enabled);
      });
}

Task<Response> set_provider_proxy(ConnectRequest req) {
  auto proxy = first_string_field(req.request, {"proxy"});  // absent: clear the proxy
  return provider_switch(
      std::move(req),
      [proxy](ProviderSettingsRepository& store, const std::string& name) {
        return store.update_provider_proxy(name, proxy);
      },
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
  return run_blocking_dispatch(std::move(body));
}

}  // namespace vq::http::connect_methods
