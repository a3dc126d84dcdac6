// Connect methods answered by the model catalogue: capabilities, context preview, usage and the
// category catalogue; and the provider model refresh the table runs in front of the capability
// and preview methods.
#include "biz/provider/model_catalog_service.hpp"
#include "common/json/strict.hpp"
#include "common/error.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/util/ascii.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>

namespace vq::http::connect_methods {
namespace {

using nlohmann::json;

constexpr auto kDiscoveryLimit = std::chrono::seconds(5);
// A provider's models are discovered again once the last discovery is this old.
constexpr auto kRefreshInterval = std::chrono::seconds(15);
constexpr std::string_view kCatalogueDown = "[UNAVAILABLE] model catalogue is not running";

rt::KeyedMutexes& provider_locks(AppState& state) {
  static rt::KeyedMutexes fallback;
  return state.provider_refresh_locks ? *state.provider_refresh_locks : fallback;
}

// The configured provider whose `name` (else `id`) equals the key, ignoring ASCII case.
std::optional<json> find_provider(const json& settings, std::string_view key) {
  const json* providers = settings.is_object() && settings.contains("providers") ? &settings["providers"] : nullptr;
  if (!providers || !providers->is_array()) return std::nullopt;
  for (const auto& p : *providers) {
    if (!p.is_object()) continue;
    auto name = first_string_field(p, {"name"});
    if (!name) name = first_string_field(p, {"id"});
    if (name && ascii_iequals(*name, key)) return p;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const json& request, const char* name) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return vq::json::unsigned_value(*it);
}

provider::UsageQuery read_usage_query(const json& request) {
  provider::UsageQuery q;
  q.from_unix_ms = unsigned_member(request, "fromUnixMs");
  q.to_unix_ms = unsigned_member(request, "toUnixMs");
  q.provider = first_string_field(request, {"providerName", "provider_name", "provider"});
  q.model = first_string_field(request, {"modelId", "model_id", "model"});
  q.outcome = first_string_field(request, {"outcome"});
  q.category = first_string_field(request, {"category"});
  q.agent = first_string_field(request, {"agentId", "agent_id"});
  q.purpose = first_string_field(request, {"purpose"});
  return q;
}

// The methods answered by the model catalogue.
enum class ModelRow {
  active_capabilities,
  model_capabilities,
  preview_context,
  usage_overview,
  usage_time_series,
  usage_breakdown,
  category_catalog
};

}  // namespace

std::optional<ModelSelection> read_model_target(const json& request) {
  ModelSelection target = parse_model_target_ref(request);
  if (target.empty()) return std::nullopt;
  return target;
}

std::optional<std::string> project_id_of(const json& request) {
  return first_string_field(request, {"projectId", "project_id"});
}

std::string session_id_of(const json& request) {
  return first_string_field(request, {"sessionId", "session_id"}).value_or("");
}

rt::Task<void> refresh_provider_model_catalog(std::shared_ptr<AppState> state, std::optional<std::string> project_id,
                                              std::optional<ModelSelection> target) {
  std::shared_ptr<provider::ModelCatalogService> catalog = state->model_catalog;
  if (!catalog) co_return;
  try {
    auto resolve = [catalog, project_id, target] { return catalog->resolve_provider_key(project_id, target); };
    std::string key = co_await rt::spawn_blocking(std::move(resolve));
    if (key.empty()) co_return;
    // ASCII only: the provider is found below by this key ignoring ASCII case, so a name with a
    // capital outside A to Z ("Über") lower-cased in full would never find its own provider.
    key = ascii_lower(key);

    // Concurrent requests for one provider refresh one after the other.
    auto locking = provider_locks(*state).lock(key);
    rt::MutexGuard permit = co_await std::move(locking);

    auto load = [catalog] { return catalog->load_extended_model_settings(); };
    std::shared_ptr<const json> settings = co_await rt::spawn_blocking(load);
    if (!settings) co_return;
    std::optional<json> provider = find_provider(*settings, key);
    if (!provider) co_return;

    const auto now = std::chrono::steady_clock::now();
    if (auto at = catalog->models_discovered_at(key); at && now - *at < kRefreshInterval) co_return;

    // A failed or slow discovery is remembered as an empty one, so it is not retried at once.
    json models = json::array();
    try {
      auto discovery = catalog->discover_provider_models(*provider);
      auto found = co_await rt::timeout(kDiscoveryLimit, std::move(discovery));
      if (found) models = std::move(*found);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }

    // Kept only under the settings it was made for: a change of them drops the lists.
    catalog->keep_discovered_models(key, settings, std::move(models));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
}

namespace {

rt::Task<Response> model_row(ModelRow row, json request, std::shared_ptr<AppState> state,
                             std::optional<ModelSelection> target) {
  std::shared_ptr<provider::ModelCatalogService> catalog = state->model_catalog;
  if (!catalog) co_return connect_error_from_message(kCatalogueDown);
  std::optional<provider::UsageQuery> usage;
  if (row == ModelRow::usage_overview || row == ModelRow::usage_time_series || row == ModelRow::usage_breakdown)
    usage = read_usage_query(request);
  std::function<Response()> body = [row, catalog, request = std::move(request), target = std::move(target),
                                    usage = std::move(usage)]() -> Response {
    json answer;
    try {
      switch (row) {
        case ModelRow::active_capabilities: answer = catalog->active_model_capabilities(request, target); break;
        case ModelRow::model_capabilities: answer = catalog->model_capabilities(request, target); break;
        case ModelRow::preview_context: answer = catalog->preview_context_stats(request, target); break;
        case ModelRow::usage_overview: answer = catalog->usage_overview(*usage); break;
        case ModelRow::usage_time_series: answer = catalog->usage_time_series(*usage); break;
        case ModelRow::usage_breakdown: answer = catalog->usage_breakdown(*usage); break;
        case ModelRow::category_catalog: answer = catalog->category_model_catalog(request); break;
      }
    } catch (const Error& e) {
      return connect_error_from(e);
    }
    return connect_unary_json_response(answer);
  };
  co_return co_await run_blocking_dispatch(std::move(body));
}

}  // namespace

rt::Task<Response> active_model_capabilities(ConnectRequest req) {
  return model_row(ModelRow::active_capabilities, std::move(req.request), std::move(req.state),
                   std::move(req.model_target));
}
rt::Task<Response> model_capabilities(ConnectRequest req) {
  return model_row(ModelRow::model_capabilities, std::move(req.request), std::move(req.state),
                   std::move(req.model_target));
}
rt::Task<Response> preview_context_stats(ConnectRequest req) {
  return model_row(ModelRow::preview_context, std::move(req.request), std::move(req.state),
                   std::move(req.model_target));
}
rt::Task<Response> usage_overview(ConnectRequest req) {
  return model_row(ModelRow::usage_overview, std::move(req.request), std::move(req.state), std::nullopt);
}
rt::Task<Response> usage_time_series(ConnectRequest req) {
  return model_row(ModelRow::usage_time_series, std::move(req.request), std::move(req.state), std::nullopt);
}
rt::Task<Response> usage_breakdown(ConnectRequest req) {
  return model_row(ModelRow::usage_breakdown, std::move(req.request), std::move(req.state), std::nullopt);
}
rt::Task<Response> category_model_catalog(ConnectRequest req) {
  return model_row(ModelRow::category_catalog, std::move(req.request), std::move(req.state), std::nullopt);
}

}  // namespace vq::http::connect_methods
