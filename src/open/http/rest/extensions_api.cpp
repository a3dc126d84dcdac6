#include "open/http/rest/extensions_api.hpp"
#include "common/json/node.hpp"
#include "common/json/strict.hpp"

#include "biz/chat/space_tool_provider.hpp"
#include "biz/extension/bundle_service.hpp"
#include "biz/extension/dynamic_loader.hpp"
#include "biz/extension/renderer_assets.hpp"
#include "biz/services/extension_service.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/package_id.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"
#include "open/http/service_calls.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;
using StatePtr = std::shared_ptr<AppState>;

Response error_body(unsigned status, const std::string& text) {
  return json_response_with_status(status, json{{"error", text}});
}

// The id of an ExtensionIdRequest: "id" when present (even blank), else "extensionId" or
// "extension_id"; an array gives them in that order. nullopt with `error` set on a bad body.
std::optional<std::string> request_id(const std::string& body, std::optional<Response>& error) {
  json doc;
  try {
    doc = vq::json::parse_value(body);
  } catch (const std::exception& e) {
    error = error_body(400, std::string("Invalid JSON request: ") + e.what());
    return std::nullopt;
  }
  std::optional<std::string> id;
  auto take = [&](const json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Error("expected a string");
    return v.get<std::string>();
  };
  try {
    if (doc.is_array()) {
      // The array form gives both fields, in order.
      if (doc.size() != 2) throw Error("invalid length " + std::to_string(doc.size()) + ", expected 2 elements");
      id = take(doc[0]);
      if (!id) id = take(doc[1]);
    } else if (doc.is_object()) {
      if (doc.contains("extensionId") && doc.contains("extension_id")) throw Error("duplicate field extensionId");
      if (auto it = doc.find("id"); it != doc.end()) id = take(*it);
      if (!id) {
        for (const char* key : {"extensionId", "extension_id"}) {
          if (auto it = doc.find(key); it != doc.end()) id = take(*it);
        }
      }
    } else {
      throw Error("expected an object");
    }
  } catch (const Error& e) {
    error = error_body(400, std::string("Invalid JSON request: ") + e.what());
    return std::nullopt;
  }
  const std::string trimmed = id ? std::string(trim(*id)) : "";
  if (trimmed.empty()) {
    error = error_body(400, "Extension id must not be empty");
    return std::nullopt;
  }
  return trimmed;
}

// The package name an id names; nullopt when it is neither a name nor a coordinate.
std::optional<std::string> package_of(const std::string& id) {
  try {
    return std::string(extension::parse_package_coordinate(id).first);
  } catch (const Error&) {
  }
  if (extension::is_valid_package_name(id)) return id;
  return std::nullopt;
}

std::string must_match(const std::string& id) {
  return "Extension '" + id + "' must match @org/pkg or @org/pkg@version";
}

// Runs a blocking step that answers a whole reply.
rt::Task<Response> blocking_reply(std::string label, std::function<json()> work) {
  std::optional<std::string> failure;
  try {
    auto pending = run_blocking_io(std::move(label), std::move(work));
    json outcome = co_await std::move(pending);
    co_return json_response_with_status(outcome["status"].get<unsigned>(), outcome["body"]);
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return error_body(500, *failure);
}

json reply(unsigned status, json body) { return json{{"status", status}, {"body", std::move(body)}}; }

rt::Task<Response> list_extensions(StatePtr state, Request) {
  auto bundles = state->bundles;
  if (!bundles) co_return error_body(500, "[UNAVAILABLE] extension service is not running");
  std::function<json()> work = [bundles] { return reply(200, bundles->extension_listing()); };
  co_return co_await blocking_reply("http.extensions.list", std::move(work));
}

rt::Task<Response> load_extension(StatePtr state, Request req) {
  std::optional<Response> bad;
  const auto id = request_id(req.body, bad);
  if (!id) co_return std::move(*bad);
  auto extensions = state->extensions;
  if (!extensions) co_return error_body(500, "[UNAVAILABLE] extension service is not running");
  std::function<json()> work = [extensions, id = *id] {
    const auto package = package_of(id);
    if (!package) return reply(400, json{{"error", must_match(id)}});
    ExtensionLoadOutcome load = load_extension_by_id(*extensions, *package);
    if (load.status == 404) {
      return reply(404, json{{"error", "Extension '" + id + "' not found at " +
                                           extensions->extension_dir_for_id(*package).string()}});
    }
    if (load.status != 200) return reply(400, json{{"error", "Failed to load extension '" + id + "': " + load.error}});
    return reply(200, json{{"id", id}, {"record", std::move(load.record)}, {"success", true}});
  };
  co_return co_await blocking_reply("http.extensions.load", std::move(work));
}

rt::Task<Response> unload_extension(StatePtr state, Request req) {
  std::optional<Response> bad;
  const auto id = request_id(req.body, bad);
  if (!id) co_return std::move(*bad);
  auto extensions = state->extensions;
  if (!extensions) co_return error_body(500, "[UNAVAILABLE] extension service is not running");
  std::function<json()> work = [extensions, id = *id] {
    try {
      extensions->unload_extension(id);
    } catch (const std::exception& e) {
      return reply(400, json{{"error", "Failed to unload extension '" + id + "': " + e.what()}});
    }
    return reply(200, json{{"id", id}, {"success", true}});
  };
  co_return co_await blocking_reply("http.extensions.unload", std::move(work));
}

rt::Task<Response> remove_extension(StatePtr state, std::string id) {
  auto extensions = state->extensions;
  if (!extensions) co_return error_body(500, "[UNAVAILABLE] extension service is not running");
  // An id that names no package ("..", a path) is the caller's mistake, and never a folder.
  if (!package_of(id)) co_return error_body(400, must_match(id));
  std::function<json()> work = [extensions, id] {
    try {
      extensions->delete_extension(id);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      const unsigned status = text.find("[PERMISSION_DENIED]") != std::string::npos ? 403 : 500;
      return reply(status, json{{"error", "Failed to remove extension directory '" + id + "': " + text}});
    }
    return reply(200, json{{"id", id}, {"success", true}});
  };
  co_return co_await blocking_reply("http.extensions.delete", std::move(work));
}

rt::Task<Response> delete_extension(StatePtr state, Request req) {
  std::optional<Response> bad;
  const auto id = request_id(req.body, bad);
  if (!id) co_return std::move(*bad);
  co_return co_await remove_extension(std::move(state), *id);
}

rt::Task<Response> delete_extension_by_path(StatePtr state, Request req) {
  const std::string id(trim(req.param("id")));
  if (id.empty()) co_return error_body(400, "Extension id must not be empty");
  co_return co_await remove_extension(std::move(state), id);
}

rt::Task<Response> get_renderer_asset(StatePtr state, Request req) {
  if (auto denied = require_auth_token(req.headers, token_query(req))) co_return std::move(*denied);
  const QueryMap query = req.query();
  const auto inline_flag = query.find("inline");
  const bool inline_page = inline_flag != query.end() && inline_flag->second == "1";
  auto bundles = state->bundles;
  std::string plugin_id(req.param("plugin_id")), renderer_id(req.param("renderer_id")),
      asset_path(req.param("asset_path"));
  std::optional<std::string> failure;
  try {
    std::function<json()> work = [bundles, plugin_id, renderer_id, asset_path, inline_page] {
      if (!bundles) throw Error("[UNAVAILABLE] extension service is not running");
      extension::RendererAsset asset =
          extension::serve_renderer_asset(bundles->loader(), plugin_id, renderer_id, asset_path, inline_page);
      return json{{"type", std::move(asset.content_type)}, {"body", json::binary_t(std::vector<std::uint8_t>(
                                                                       asset.body.begin(), asset.body.end()))}};
    };
    auto pending = run_blocking_io("http.extensions.renderer_asset", std::move(work));
    json asset = co_await std::move(pending);
    const auto& bytes = asset["body"].get_binary();
    Response r;
    r.status = 200;
    r.headers.set("content-type", asset["type"].get<std::string>());
    r.headers.set("x-content-type-options", "nosniff");
    r.headers.set("cache-control", "no-store");
    r.headers.set("content-security-policy",
                  "sandbox; default-src 'self' data: blob:; script-src 'self' 'unsafe-inline'; style-src 'self' "
                  "'unsafe-inline'; connect-src 'none'");
    r.body.assign(bytes.begin(), bytes.end());
    co_return r;
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return error_json_response(*failure);
}

// The registered name of a tool reference: as given when the registry has it, else its
// canonical scoped form when the registry has that.
std::optional<std::string> registered_tool_name(const tool::CoreToolRegistry& registry, const std::string& name) {
  if (tool::registry_has_tool(registry, name)) return name;
  if (auto canonical = extension::canonical_tool_id(name); canonical && tool::registry_has_tool(registry, *canonical)) {
    return canonical;
  }
  return std::nullopt;
}

// A field of the request given twice is refused as the request's reader refuses it; other
// keys are ignored, repeated or not.
void refuse_repeated_fields(const vq::json::Node& object, std::initializer_list<std::string_view> fields) {
  if (!object.is_object()) return;
  std::vector<std::string_view> seen;
  for (const auto& m : object.members()) {
    if (std::find(fields.begin(), fields.end(), m.key) == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) throw vq::json::duplicate_field(m.key, m.key_end);
    seen.push_back(m.key);
  }
}

// The space of a renderer call: `context.spaceId` trimmed, none when absent or blank; the
// outer none when the context is not an object of optional texts.
std::optional<std::optional<std::string>> renderer_invoke_space(const json& body) {
  const auto context = body.find("context");
  if (context == body.end() || context->is_null()) return std::optional<std::string>();
  if (!context->is_object()) return std::nullopt;
  for (const char* key : {"spaceId", "teamId", "sessionId"}) {
    const auto field = context->find(key);
    if (field != context->end() && !field->is_null() && !field->is_string()) return std::nullopt;
  }
  const auto space = context->find("spaceId");
  if (space == context->end() || !space->is_string()) return std::optional<std::string>();
  std::string trimmed(trim(space->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(trimmed));
}

rt::Task<Response> invoke_plugin_renderer(StatePtr state, Request req) {
  if (auto denied = require_auth_token(req.headers, QueryMap{})) co_return std::move(*denied);
  const std::string bad_request = "[INVALID_ARGUMENT] invalid plugin renderer invoke request: ";
  json body;
  std::optional<std::string> unreadable;
  try {
    const vq::json::Node doc = vq::json::parse(req.body);
    refuse_repeated_fields(doc, {"toolName", "arguments", "context"});
    if (const vq::json::Node* context = doc.is_object() ? doc.find("context") : nullptr)
      refuse_repeated_fields(*context, {"spaceId", "teamId", "sessionId"});
    body = doc.to_value();
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (unreadable) co_return error_json_response(bad_request + *unreadable);
  if (!body.is_object()) co_return error_json_response(bad_request + "expected a JSON object");
  if (!body.contains("toolName") || !body["toolName"].is_string()) {
    co_return error_json_response(bad_request + "missing field `toolName`");
  }
  const auto space_id = renderer_invoke_space(body);
  if (!space_id) co_return error_json_response(bad_request + "`context` must be an object of texts");
  const std::string tool_name(trim(body["toolName"].get_ref<const std::string&>()));
  if (tool_name.empty()) co_return error_json_response("[INVALID_ARGUMENT] toolName is required for renderer invoke");
  auto bundles = state->bundles;
  if (!bundles) co_return error_json_response("[UNAVAILABLE] extension service is not running");
  const std::string plugin_id(req.param("plugin_id")), renderer_id(req.param("renderer_id"));
  const auto found = bundles->loader().find_renderer_registration(plugin_id, renderer_id);
  if (!found) {
    co_return error_json_response("[NOT_FOUND] renderer '" + renderer_id + "' not found in plugin '" + plugin_id + "'");
  }
  const auto canonical_name = extension::canonical_tool_id(tool_name);
  bool allowed = false;
  for (const std::string& entry : found->renderer.allowed_tools) {
    const std::string trimmed(trim(entry));
    if (trimmed == tool_name || (canonical_name && extension::canonical_tool_id(trimmed) == canonical_name)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    co_return error_json_response("[PERMISSION_DENIED] tool '" + tool_name + "' is not allowed for renderer '" +
                                  found->renderer.id + "'");
  }
  json arguments = body.value("arguments", json());
  if (arguments.is_null()) arguments = json::object();
  // The space's tool provider (building it prepares the workspace and starts the MCP servers
  // the space's tools need: off the runtime threads). No space: the default one.
  auto scopes = state->tool_scopes;
  chat::SpaceToolProvider provider;
  std::optional<std::string> failure;
  if (scopes) {
    try {
      auto resolve = [scopes, space_id = *space_id] { return chat::resolve_tool_provider(*scopes, space_id, chat::ToolScopeUse::run); };
      provider = co_await rt::spawn_blocking(std::move(resolve));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
  }
  if (failure) co_return error_json_response(failure->starts_with("[") ? *failure : "[INVALID_ARGUMENT] " + *failure);
  if (provider && provider->requires_trusted_session(tool_name)) {
    co_return error_json_response("[PERMISSION_DENIED] tool '" + tool_name + "' requires a trusted session context");
  }
  std::optional<ToolOutput> output;
  if (provider) {
    try {
      auto run = provider->execute(tool_name, arguments);
      auto limited = rt::timeout(std::chrono::seconds(120), std::move(run));
      output = co_await std::move(limited);
      if (!output) {
        co_return error_json_response("[UNAVAILABLE] tool '" + tool_name + "' exceeded the 120s execution limit");
      }
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
  } else {
    failure = "unknown tool '" + tool_name + "'";
  }
  // A tool the space does not know may still be one the loaded extensions registered.
  if (failure && failure->find("unknown tool") != std::string::npos) {
    std::shared_ptr<const tool::CoreToolRegistry> registry = bundles->loader().registry();
    if (const auto name = registered_tool_name(*registry, tool_name)) {
      try {
        auto run = tool::run_builtin_tool_with_timeout(registry, *name, std::move(arguments));
        output = co_await std::move(run);
        failure.reset();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failure = e.what();
      }
    }
  }
  if (failure) co_return error_json_response(failure->starts_with("[") ? *failure : "[INVALID_ARGUMENT] " + *failure);
  if (output->ok && output->value.is_object() && output->value.contains("event")) {
    const json& event = output->value["event"];
    if (event.is_object() && event.value("type", json()) == json("plugin.renderer.updated") && state->events) {
      publish_stream_event(*state->events, new_daemon_event("plugin.renderer.updated", event));
    }
  }
  co_return json_response_with_status(200, json{{"errorMessage", output->message ? json(*output->message) : json()},
                                                {"output", output->value},
                                                {"success", output->ok}});
}

void add_prefix(RouteSet& s, const std::string& p) {
  s.route(p, {"GET"}, list_extensions)
      .route(p, {"DELETE"}, delete_extension)
      .post(p + "/load", load_extension)
      .post(p + "/unload", unload_extension)
      .del(p + "/{id}", delete_extension_by_path);
}

}  // namespace

RouteSet extensions_api_routes() {
  RouteSet s;
  add_prefix(s, "/api/plugins");
  add_prefix(s, "/api/v1/plugins");
  s.get("/api/v1/plugins/{plugin_id}/renderers/{renderer_id}/assets/{*asset_path}", get_renderer_asset)
      .post("/api/v1/plugins/{plugin_id}/renderers/{renderer_id}/invoke", invoke_plugin_renderer);
  add_prefix(s, "/api/extensions");
  add_prefix(s, "/api/v1/extensions");
  return s;
}

}  // namespace vq::http
