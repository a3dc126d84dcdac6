#include "open/http/rest/providers_api.hpp"

#include "biz/provider/provider_model_discovery.hpp"
#include "biz/provider/provider_service.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/provider_panels.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq::http {

using nlohmann::json;

namespace {

Response short_refusal() { return json_text_response(401, R"({"error":"unauthorized"})"); }
Response ok(const json& value) { return json_response_with_status(200, value); }

json change_result(bool success, const std::string& name, std::optional<std::string> error) {
  return json{{"errorMessage", error ? json(*error) : json(nullptr)},
              {"name", name},
              {"requiresRestart", false},
              {"success", success}};
}

std::string service_missing() { return "[UNAVAILABLE] provider service is not running"; }

// Runs a blocking provider operation; its failure comes back as the error text.
template <class Fn>
Task<std::variant<json, std::string>> blocking_call(Fn fn) {
  std::string failure;
  try {
    std::function<json()> work = std::move(fn);
    auto job = run_blocking_io("provider.custom", std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

// The connection test's fields, each with its spellings: a field given twice (under either
// spelling) makes the request unreadable, as a duplicate key does for every request record.
std::optional<std::string> repeated_test_field(std::string_view body) {
  static const std::vector<std::vector<std::string_view>> kFields = {
      {"baseUrl"},
      {"key"},
      {"proxy"},
      {"providerName", "provider_name"},
      {"driverKey", "driver_key", "officialProvider", "official_provider"},
      {"providerType", "provider_type"}};
  try {
    const vq::json::Node doc = vq::json::parse(body);
    if (!doc.is_object()) return std::nullopt;
    std::vector<std::size_t> seen;
    for (const auto& m : doc.members()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (std::find(kFields[i].begin(), kFields[i].end(), m.key) == kFields[i].end()) continue;
        if (std::find(seen.begin(), seen.end(), i) != seen.end())
          return vq::json::duplicate_field(kFields[i].front(), m.key_end).what();
        seen.push_back(i);
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

Task<Response> handle_custom(ProviderCustomOp op, std::shared_ptr<AppState> state, Headers headers, QueryMap query,
                             std::string body) {
  if (op != ProviderCustomOp::list && !check_request_token(headers, query)) co_return short_refusal();
  auto service = state ? state->providers : nullptr;
  if (op == ProviderCustomOp::list) {
    if (!service) co_return error_json_response(service_missing());
    auto fn = [service] { return service->list_provider_summaries(); };
    auto job = blocking_call(std::move(fn));
    auto result = co_await std::move(job);
    if (auto* failure = std::get_if<std::string>(&result)) co_return error_json_response(*failure);
    co_return ok(std::get<json>(result));
  }
  json request = vq::json::parse_value_or_discarded(body);
  const bool parsed = !request.is_discarded();
  std::string parse_error;
  if (!parsed) {
    try {
      request = vq::json::parse_value(body);  // throws: only the error text is wanted
    } catch (const std::exception& e) {
      parse_error = e.what();
    }
  }
  auto text = [&](std::initializer_list<std::string_view> keys) { return first_string_field(request, keys); };
  switch (op) {
    case ProviderCustomOp::test: {
      if (parsed) {
        if (auto repeated = repeated_test_field(body)) parse_error = std::move(*repeated);
      }
      if (!parse_error.empty() || !parsed)
        co_return ok(json{{"errorMessage", "Invalid JSON request: " + parse_error},
                          {"latencyMs", 0},
                          {"models", json::array()},
                          {"success", false}});
      provider::ProviderConnection c{text({"baseUrl"}).value_or(""),
                                     text({"key"}).value_or(""),
                                     text({"proxy"}),
                                     text({"providerName", "provider_name"}).value_or(""),
                                     text({"driverKey", "driver_key", "officialProvider", "official_provider"}).value_or(""),
                                     text({"providerType", "provider_type"})};
      if (!service)
        co_return ok(json{{"success", false}, {"latencyMs", 0}, {"models", json::array()},
                          {"modelObjects", json::array()}, {"errorMessage", service_missing()}});
      auto probe = service->test_provider_connection(std::move(c));
      co_return ok(co_await std::move(probe));
    }
    case ProviderCustomOp::upsert:
    case ProviderCustomOp::remove: {
      if (!parsed) co_return ok(change_result(false, "", "Invalid JSON request: " + parse_error));
      const std::string name = text({"name"}).value_or("");
      if (!service) co_return ok(change_result(false, name, service_missing()));
      const bool upsert = op == ProviderCustomOp::upsert;
      auto fn = [service, request, name, upsert]() -> json {
        if (upsert) return service->upsert_provider(request);
        service->delete_provider(name);
        return name;
      };
      auto job = blocking_call(std::move(fn));
      auto result = co_await std::move(job);
      if (auto* failure = std::get_if<std::string>(&result)) co_return ok(change_result(false, name, *failure));
      co_return ok(change_result(true, name, std::nullopt));
    }
    case ProviderCustomOp::toggle:
    case ProviderCustomOp::proxy: {
      if (!parsed || !service) co_return ok(json{{"success", false}});
      const std::string name = text({"name"}).value_or("");
      if (op == ProviderCustomOp::toggle) {
        auto enabled = request.find("enabled");
        if (enabled == request.end() || !enabled->is_boolean()) co_return ok(json{{"success", false}});
        const bool flag = enabled->get<bool>();
        auto fn = [service, name, flag] { return json(service->toggle_provider(name, flag)); };
        auto job = blocking_call(std::move(fn));
        auto result = co_await std::move(job);
        co_return ok(json{{"success", std::holds_alternative<json>(result) && std::get<json>(result) == true}});
      }
      auto proxy = text({"proxy"});
      auto fn = [service, name, proxy] { return json(service->update_provider_proxy(name, proxy)); };
      auto job = blocking_call(std::move(fn));
      auto result = co_await std::move(job);
      co_return ok(json{{"success", std::holds_alternative<json>(result) && std::get<json>(result) == true}});
    }
    case ProviderCustomOp::list:
      break;
  }
  co_return ok(json::object());
}

Handler custom_route(ProviderCustomOp op) {
  return [op](std::shared_ptr<AppState> state, Request req) -> Task<Response> {
    QueryMap query = req.query();
    return handle_custom(op, std::move(state), std::move(req.headers), std::move(query), std::move(req.body));
  };
}

Task<Response> list_drivers(std::shared_ptr<AppState> state, Request) {
  auto service = state ? state->providers : nullptr;
  auto executor = service ? service->driver_executor() : nullptr;
  auto drivers = executor ? std::dynamic_pointer_cast<provider::ExtensionDriverExecutor>(executor) : nullptr;
  if (!drivers) co_return error_json_response("[UNAVAILABLE] provider driver executor is not configured");
  json out = json::array();
  extension::DriverKeysSeen keys;
  for (const auto& installed : drivers->installed_drivers()) {
    if (!keys.first(installed.spec.driver_key)) continue;
    json spec = vq::json::to_value(installed.spec);
    if (spec.contains("presetModels") && spec["presetModels"].empty()) spec.erase("presetModels");
    out.push_back(std::move(spec));
  }
  co_return ok(out);
}

class Handlers final : public ProviderCustomHandlers {
 public:
  Task<Response> handle(ProviderCustomOp op, std::shared_ptr<AppState> state, Headers headers, std::string body) override {
    return handle_custom(op, std::move(state), std::move(headers), QueryMap{}, std::move(body));
  }
};

class Discovery final : public provider::ProviderModelDiscovery {
 public:
  explicit Discovery(std::shared_ptr<provider::ProviderService> service) : service_(std::move(service)) {}
  rt::Task<provider::DiscoveredModels> discover_provider_models(provider::ProviderConnection connection) override {
    auto service = service_;
    json result = co_await service->test_provider_connection(std::move(connection));
    if (!result.value("success", false)) {
      const json& message = result["errorMessage"];
      throw Error(message.is_string() ? message.get<std::string>() : std::string("provider model discovery failed"));
    }
    provider::DiscoveredModels found;
    found.latency_ms = result.value("latencyMs", std::uint64_t{0});
    for (const auto& m : result["models"]) found.models.push_back(m.get<std::string>());
    for (const auto& m : result["modelObjects"]) found.model_objects.push_back(m);
    co_return found;
  }

 private:
  std::shared_ptr<provider::ProviderService> service_;
};

}  // namespace

RouteSet provider_api_routes() {
  RouteSet s;
  s.post("/api/v1/providers/custom/test", custom_route(ProviderCustomOp::test))
      .post("/api/v1/providers/custom/upsert", custom_route(ProviderCustomOp::upsert))
      .post("/api/v1/providers/custom/delete", custom_route(ProviderCustomOp::remove))
      .post("/api/v1/providers/custom/toggle", custom_route(ProviderCustomOp::toggle))
      .post("/api/v1/providers/custom/proxy", custom_route(ProviderCustomOp::proxy))
      .get("/api/v1/providers/custom", custom_route(ProviderCustomOp::list))
      .get("/api/v1/providers/drivers", list_drivers)
      .get("/api/v1/providers/drivers/{driverId}/panel-asset", provider_panel_asset)
      .post("/api/v1/providers/drivers/{driverId}/panel-action", provider_panel_action)
      .refuse_with([](const Request&) { return short_refusal(); });
  return s;
}

std::shared_ptr<ProviderCustomHandlers> make_provider_custom_handlers() { return std::make_shared<Handlers>(); }

std::shared_ptr<provider::ProviderModelDiscovery> make_provider_model_discovery(
    std::shared_ptr<provider::ProviderService> service) {
  return std::make_shared<Discovery>(std::move(service));
}

}  // namespace vq::http
