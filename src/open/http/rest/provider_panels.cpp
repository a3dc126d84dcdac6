// The settings panels of provider drivers: the declared panel page of the driver bound to a
// provider, served as inert text, and the panel's declared actions run as tools of the
// driver's own package with the provider's credentials (never the caller's).
#include "open/http/rest/provider_panels.hpp"

#include "biz/provider/account_routing.hpp"
#include "biz/provider/provider_service.hpp"
#include "biz/provider/provider_summary.hpp"
#include "biz/provider/provider_update.hpp"
#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/json/strict.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/source_bundles.hpp"
#include "domain/fs/layout.hpp"
#include "domain/provider/provider_instance.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vq::http {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kPanelAssetLimit = 8388608;

Response short_refusal() { return json_text_response(401, R"({"error":"unauthorized"})"); }

struct PanelBinding {
  json instance;
  std::string name;
  extension::ProviderDriverSpec driver;
  extension::ProviderDriverUiPanel panel;
  std::shared_ptr<provider::ProviderDriverExecutor> executor;
};

std::string bound_key(const extension::ProviderDriverSpec& d) {
  return std::string(trim(d.id).empty() ? trim(d.driver_key) : trim(d.id));
}

// Blocking: the provider, its bound driver (which the path must name) and its panel.
PanelBinding resolve_panel(const std::shared_ptr<AppState>& state, std::string_view instance_id,
                           std::string_view driver_id) {
  const std::string name(trim(instance_id));
  if (name.empty()) throw Error("[INVALID_ARGUMENT] providerInstanceId is required");
  auto service = state->providers;
  if (!service) throw Error("[UNAVAILABLE] provider service is not running");
  PanelBinding b;
  b.instance = service->get_provider(name);
  b.name = name;
  b.executor = service->driver_executor();
  if (!b.executor) throw Error("[UNAVAILABLE] provider driver executor is not configured");
  auto driver = b.executor->find_driver(b.instance, provider::selected_wire_protocol(b.instance));
  if (!driver) throw Error("[FAILED_PRECONDITION] provider '" + name + "' has no unambiguous driver binding");
  b.driver = *driver;
  provider::check_driver_binding(b.driver, driver_id);
  if (!b.driver.ui_panel) throw Error("[NOT_FOUND] provider driver '" + bound_key(b.driver) + "' declares no uiPanel");
  b.panel = *b.driver.ui_panel;
  return b;
}

// Blocking: (package id, canonical folder) of the installed package supplying the driver.
std::pair<std::string, fs::path> driver_package(const std::shared_ptr<AppState>& state, const PanelBinding& b) {
  auto drivers = std::dynamic_pointer_cast<provider::ExtensionDriverExecutor>(b.executor);
  std::vector<std::pair<std::string, fs::path>> installed;
  try {
    installed = extension::list_installed_extensions(layout::plugin_files_dir(state->data_dir));
  } catch (const std::exception& e) {
    throw Error(std::string("[UNAVAILABLE] cannot list installed extensions: ") + e.what());
  }
  const std::string wanted_package(trim(b.driver.extension_package.value_or("")));
  for (const auto& [id, folder] : installed) {
    bool taken = !wanted_package.empty() && id == wanted_package;
    if (!taken && drivers)
      for (const auto& d : drivers->installed_drivers()) {
        if (d.extension_id != id) continue;
        const bool same =
            (!trim(d.spec.id).empty() && trim(d.spec.id) == trim(b.driver.id)) ||
            (!trim(d.spec.driver_key).empty() && ascii_iequals(trim(d.spec.driver_key), trim(b.driver.driver_key)));
        if (same && (wanted_package.empty() || wanted_package == id)) taken = true;
      }
    if (!taken) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) throw Error("[UNAVAILABLE] cannot resolve extension dir: " + os_error_text(ec));
    return {id, canonical};
  }
  throw Error("[UNAVAILABLE] driver '" + bound_key(b.driver) + "' is not installed in any extension package");
}

Response read_panel_asset(const std::shared_ptr<AppState>& state, const QueryMap& query, std::string driver_id) {
  auto text = [&](const char* key) -> std::string {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  const PanelBinding b = resolve_panel(state, text("providerInstanceId"), driver_id);
  const std::string declared = provider::validate_panel_asset_path(b.panel.entry);
  const auto entry = query.find("entry");
  const std::string asset = entry == query.end() ? declared : provider::validate_panel_asset_path(entry->second);
  if (asset != declared)
    throw Error("[FORBIDDEN] panel asset '" + asset + "' is not the declared entry '" + declared + "'");
  const fs::path folder = driver_package(state, b).second;
  std::error_code ec;
  const fs::path file = fs::canonical(folder / fs::path(asset), ec);
  if (ec) throw Error("[NOT_FOUND] panel asset '" + asset + "' is not readable: " + os_error_text(ec));
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (end != folder.end() || !fs::is_regular_file(file, ec))
    throw Error("[FORBIDDEN] panel asset '" + asset + "' escapes the extension package");
  const std::string too_large =
      "[INVALID_ARGUMENT] panel asset '" + asset + "' exceeds " + std::to_string(kPanelAssetLimit) + " bytes";
  if (fs::file_size(file, ec) > kPanelAssetLimit) throw Error(too_large);
  auto body = read_file(file, ec, kPanelAssetLimit, Links::follow);
  if (!body && ec == std::errc::file_too_large) throw Error(too_large);
  if (!body) throw Error("[NOT_FOUND] panel asset '" + asset + "' is not readable: " + os_error_text(ec));
  if (body->size() > kPanelAssetLimit) throw Error(too_large);
  if (!is_valid_utf8(*body)) throw Error("[NOT_FOUND] panel asset '" + asset + "' is not readable: not UTF-8");
  Response r = text_response(200, std::move(*body), "text/plain; charset=utf-8");
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("content-disposition", "inline");
  r.headers.set("cache-control", "no-store");
  r.headers.set("content-security-policy", "default-src 'none'; sandbox");
  return r;
}

constexpr std::string_view kReservedActionKeys[] = {"_velquineCredential",
                                                    "_velquineAllowedBaseUrl",
                                                    "_velquineProxy",
                                                    "credential",
                                                    "apiKey",
                                                    "api_key",
                                                    "key",
                                                    "accessToken",
                                                    "access_token",
                                                    "accountId",
                                                    "account_id",
                                                    "alias",
                                                    "authType",
                                                    "auth_type",
                                                    "baseUrl",
                                                    "base_url",
                                                    "proxy",
                                                    "driverKey",
                                                    "providerName",
                                                    "providerInstanceId",
                                                    "wireProtocol",
                                                    "config"};

// The request's three fields: the two names are texts or null, each field given once; other
// keys are ignored.
json read_panel_action_request(std::string_view body) {
  const vq::json::Node doc = vq::json::parse(body);
  if (!doc.is_object()) throw Error("expected a JSON object");
  std::vector<std::string_view> seen;
  for (const auto& m : doc.members()) {
    if (m.key != "providerInstanceId" && m.key != "action" && m.key != "payload") continue;
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) throw vq::json::duplicate_field(m.key, m.key_end);
    seen.push_back(m.key);
    if (m.key != "payload" && !m.value.is_null() && !m.value.is_string())
      throw Error("`" + m.key + "` must be a string or null");
  }
  return doc.to_value();
}

}  // namespace

Task<Response> provider_panel_asset(std::shared_ptr<AppState> state, Request req) {
  QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return short_refusal();
  std::string driver_id(req.param("driverId"));
  std::function<Response()> body = [state, query = std::move(query), driver_id = std::move(driver_id)]() -> Response {
    try {
      return read_panel_asset(state, query, driver_id);
    } catch (const Error& e) {
      return error_json_response(e);
    }
  };
  co_return co_await run_blocking_dispatch(std::move(body));
}

Task<Response> provider_panel_action(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return short_refusal();
  json request;
  std::optional<std::string> unreadable;
  try {
    request = read_panel_action_request(req.body);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (unreadable) co_return error_json_response("[INVALID_ARGUMENT] invalid panel action request: " + *unreadable);
  auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string driver_id(req.param("driverId"));
  const std::string instance_id = text("providerInstanceId");
  const std::string action(trim(text("action")));
  json payload = request.contains("payload") ? request["payload"] : json(nullptr);
  // Everything up to the tool run reads files: on the blocking pool.
  auto prepare = [state, driver_id, instance_id, action, payload]() mutable -> json {
    const PanelBinding b = resolve_panel(state, instance_id, driver_id);
    if (action.empty()) throw Error("[INVALID_ARGUMENT] panel action cannot be empty");
    if (std::find(b.panel.actions.begin(), b.panel.actions.end(), action) == b.panel.actions.end())
      throw Error("[FORBIDDEN] panel action '" + action + "' is not declared by driver '" + bound_key(b.driver) + "'");
    const std::string package = driver_package(state, b).first;
    // The package as named in its manifest, or in the form its tool ids take.
    std::string tool_prefix = package + ":";
    try {
      const std::string qualified = extension::qualify_tool_id(package, "x");
      tool_prefix = qualified.substr(0, qualified.size() - 1);
    } catch (const Error&) {
    }
    if (!action.starts_with(package + ":") && !action.starts_with(tool_prefix))
      throw Error("[FORBIDDEN] panel action '" + action + "' does not belong to package '" + package + "'");
    if (!payload.is_null() && !payload.is_object())
      throw Error("[INVALID_ARGUMENT] panel action payload must be a JSON object");
    json args = payload.is_object() ? payload : json::object();
    for (auto key : kReservedActionKeys) args.erase(std::string(key));
    args["driverKey"] = b.driver.driver_key;
    args["providerName"] = std::string(trim(instance_id));
    args["providerInstanceId"] = std::string(trim(instance_id));
    if (auto wire = provider::selected_wire_protocol(b.instance)) args["wireProtocol"] = *wire;
    args["config"] = provider::provider_summary(b.instance, b.driver);
    if (auto account = provider::provider_accounts_default_order(b.instance)) {
      json own{{"accountId", account->id}, {"alias", account->alias}, {"authType", account->auth_type}};
      if (account->key) own["apiKey"] = *account->key;
      if (account->base_url) own["baseUrl"] = *account->base_url;
      if (account->proxy) own["proxy"] = *account->proxy;
      for (auto& [key, value] : own.items())
        if (!args.contains(key)) args[key] = value;
    }
    provider::inject_driver_credentials(args);
    return args;
  };
  std::string failure;
  try {
    auto job = run_blocking_io("provider.panel_action", std::move(prepare));
    json args = co_await std::move(job);
    auto executor = state->providers->driver_executor();
    auto run = executor->run_tool_once(action, std::move(args));
    json output = co_await std::move(run);
    co_return json_response_with_status(200, output);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return error_json_response(failure);
}

}  // namespace vq::http
