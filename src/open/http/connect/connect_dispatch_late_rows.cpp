// Tools, MCP servers, skills, tool modules, vault sync, extensions, bundles and the browser
// targets of the late Connect stage. A service that is not running answers as an empty one
// where the method has no failure form, else through that form.
#include "open/http/connect/connect_dispatch_late_rows.hpp"

#include <optional>
#include <string>

#include "biz/browser/browser_runtime.hpp"
#include "biz/services/extension_service.hpp"
#include "biz/services/skill_service.hpp"
#include "biz/services/tool_service.hpp"
#include "biz/services/vault_sync_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rpc/rpc.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"

namespace vq::http::late {
namespace {

constexpr std::string_view kLogTarget = "velquined_open::http_adapter";

Response invalid_argument(std::string_view message) { return connect_error_response(400, "invalid_argument", message); }

std::string string_member_or_empty(const json& value, const char* key) {
  return first_string_field(value, {key}).value_or("");
}

std::string extension_id(const json& request) {
  return first_string_field(request, {"id", "extensionId", "extension_id"}).value_or("");
}

// The registry's answer as a value: the reply body parsed (null when it is not JSON).
json registry_result(const Response& res) {
  try {
    return json::parse(res.body);
  } catch (const json::exception&) {
    return nullptr;
  }
}

json member_or_null(const json& value, const char* key) {
  if (value.is_object())
    if (auto it = value.find(key); it != value.end()) return *it;
  return nullptr;
}

// The reply to a register or remove whose result is not 200.
Response mcp_failure(const Response& res, const json& result, std::string_view fallback) {
  const unsigned status = res.status >= 100 && res.status <= 999 ? res.status : 400;
  const auto message = first_string_field(result, {"error"});
  return connect_error_response(status, "invalid_argument", message ? std::string_view(*message) : fallback);
}

// Rows 4 and 5 send the raw body, or the request JSON when the body is empty.
std::string mcp_payload(const ConnectRequest& req) { return req.body.empty() ? compact_json_text(req.request) : req.body; }

rt::Task<std::pair<Response, json>> run_mcp(StatePtr state, std::string method, std::string payload) {
  auto op = mcp_server_registry_op(std::move(state), std::move(method), std::move(payload));
  std::optional<Response> res = co_await std::move(op);
  if (!res) res = rpc::error_object(500, "unknown MCP server operation");
  json result = registry_result(*res);
  co_return std::pair{std::move(*res), std::move(result)};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The members both browser rows share.
json browser_target_common(const browser::BrowserTargetRecord& r) {
  return {{"url", r.url},
          {"title", r.title},
          {"sessionId", r.session_id},
          {"tabId", optional_text(r.tab_id)},
          {"proxyLabel", optional_text(r.proxy_label)},
          {"driver", optional_text(r.driver)},
          {"connectionId", optional_text(r.connection_id)},
          {"browserName", optional_text(r.browser_name)},
          {"passkeySupported", r.passkey_supported}};
}

}  // namespace

// ---- tools ----

Response connect_list_tools(const json& request, const StatePtr& state) {
  auto tools = state->tools;
  json out = json::array();
  if (!tools) return connect_unary_json_response({{"tools", std::move(out)}});
  json definitions;
  try {
    definitions = tools->list_tool_definitions(first_string_field(request, {"spaceId"}));
  } catch (const Error& e) {
    return connect_error_from_message(e.what());
  }
  if (definitions.is_array()) {
    for (const auto& def : definitions) {
      out.push_back({{"name", string_member_or_empty(def, "name")},
                     {"description", string_member_or_empty(def, "description")},
                     {"parametersSchemaJson", compact_json_text(member_or_null(def, "parametersSchema"))}});
    }
  }
  return connect_unary_json_response({{"tools", std::move(out)}});
}

rt::Task<Response> connect_run_tool(ConnectRequest req) {
  const auto name = first_string_field(req.request, {"tool", "toolName", "name"});
  if (!name || name->empty()) co_return invalid_argument("tool required");
  json arguments = tool_run_arguments(req.request);
  const auto space_id = first_string_field(req.request, {"spaceId"});
  std::string failure;
  try {
    auto tools = req.state->tools;
    if (!tools) throw Error(rpc::unavailable("tool service"));
    auto run = tools->tool_host_invoke(*name, std::move(arguments), space_id);
    const services::ToolResult result = co_await std::move(run);
    const json output = result.output ? *result.output : json(nullptr);
    co_return connect_unary_json_response({{"success", result.success},
                                           {"output", output},
                                           {"outputJson", compact_json_text(output)},
                                           {"errorMessage", optional_text(result.error_message)}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (space_id)
    log::warn(kLogTarget, "RunTool failed",
              {{"event", "tool.rpc.fail"}, {"tool", *name}, {"space_id", *space_id}, {"error", failure}});
  else
    log::warn(kLogTarget, "RunTool failed", {{"event", "tool.rpc.fail"}, {"tool", *name}, {"error", failure}});
  if (failure.starts_with("[")) co_return connect_error_from_message(failure);
  co_return invalid_argument(failure);
}

// ---- MCP servers ----

rt::Task<Response> connect_list_mcp_servers(ConnectRequest req) {
  auto [res, result] = co_await run_mcp(req.state, "list", req.body);
  co_return connect_unary_json_response(
      {{"servers", member_or_null(result, "servers")}, {"serversJson", compact_json_text(result)}});
}

rt::Task<Response> connect_register_mcp_server(ConnectRequest req) {
  auto [res, result] = co_await run_mcp(req.state, "register", mcp_payload(req));
  if (res.status != 200) co_return mcp_failure(res, result, "MCP register failed");
  co_return connect_unary_json_response(
      {{"server", member_or_null(result, "server")}, {"serverJson", compact_json_text(result)}});
}

rt::Task<Response> connect_remove_mcp_server(ConnectRequest req) {
  const std::string name = first_string_field(req.request, {"name"}).value_or("");
  auto [res, result] = co_await run_mcp(req.state, "remove", mcp_payload(req));
  if (res.status != 200) co_return mcp_failure(res, result, "MCP remove failed");
  co_return connect_unary_json_response({{"success", true}, {"name", name}});
}

// ---- skills and tool modules ----

Response connect_list_skills(const json&, const StatePtr& state) {
  auto skills = state->skills;
  return connect_unary_json_response(skills ? skills->list_local_skills() : json::array());
}

Response connect_get_skill_detail(const json& request, const StatePtr& state) {
  const std::string id = first_string_field(request, {"id"}).value_or("");
  const auto space_id = first_string_field(request, {"spaceId", "space_id"});
  const std::string not_found = "[NOT_FOUND] skill '" + id + "' not found";
  auto skills = state->skills;
  if (!skills) return connect_error_from_message(rpc::unavailable("skill service"));
  const std::vector<std::string> keys = skills->skill_lookup_keys(id);
  if (keys.empty()) return connect_error_from_message(not_found);
  try {
    for (const auto& extension : skills->load_space_extension_manifests(space_id)) {
      for (const auto& skill : extension.skills) {
        if (auto detail = skills->skill_detail_if_match(keys, extension.entry, skill))
          return connect_unary_json_response(*detail);
      }
    }
  } catch (const Error& e) {
    return connect_error_from_message(e.what());
  }
  return connect_error_from_message(not_found);
}

Response connect_install_skill(const json& request) {
  const std::string source = first_string_field(request, {"source"}).value_or("");
  return connect_unary_json_response({{"summary",
                                       {{"id", source},
                                        {"name", source},
                                        {"description", ""},
                                        {"targetRoot", "agents"},
                                        {"rootPath", ""},
                                        {"isSymlink", false},
                                        {"isProtected", false}}},
                                      {"content", ""}});
}

Response connect_install_tool_module(const json& request) {
  const std::string name = first_string_field(request, {"name", "source"}).value_or("module");
  return connect_unary_json_response({{"name", name},
                                      {"description", ""},
                                      {"entry", ""},
                                      {"moduleRoot", ""},
                                      {"parametersJsonSchema", "{}"},
                                      {"enabled", true}});
}

// ---- vault sync ----

Response connect_get_vault_sync(const json&, const StatePtr& state) {
  std::optional<json> envelope;
  if (auto vault = state->vault) {
    try {
      envelope = vault->read_vault_sync();
    } catch (const Error&) {
      // An unreadable document counts as none stored.
    }
  }
  return connect_unary_json_response({{"success", true},
                                      {"vault", envelope ? *envelope : json(nullptr)},
                                      {"vaultJson", envelope ? compact_json_text(*envelope) : std::string()}});
}

Response connect_push_vault_sync(const json& request, const StatePtr& state) {
  try {
    auto vault = state->vault;
    if (!vault) throw Error(rpc::unavailable("vault service"));
    const std::int64_t updated_at = vault->save_vault_sync(request);
    return connect_unary_json_response({{"success", true}, {"updatedAtUnixMs", updated_at}});
  } catch (const Error& e) {
    return invalid_argument(e.what());
  }
}

// ---- extensions and bundles ----

Response connect_list_extensions(const json&, const StatePtr& state) {
  auto extensions = state->extensions;
  const json summaries = extensions ? extensions->list_extension_summaries() : json::array();
  return connect_unary_json_response({{"extensions", summaries}, {"plugins", summaries}});
}

Response connect_list_bundles(const json& request, const StatePtr& state) {
  auto extensions = state->extensions;
  json entries = json::array();
  if (extensions) {
    try {
      entries = extensions->list_bundle_entries(first_string_field(request, {"spaceId"}));
    } catch (const Error& e) {
      return connect_error_from_message(e.what());
    }
  }
  return connect_unary_json_response({{"bundles", entries}, {"plugins", entries}});
}

Response connect_load_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  auto extensions = state->extensions;
  if (!extensions) return invalid_argument(rpc::unavailable("extension service"));
  ExtensionLoadOutcome load = load_extension_by_id(*extensions, id);
  if (load.status == 404) return connect_error_response(404, "not_found", load.error);
  if (load.status != 200) return invalid_argument(load.error);
  return connect_unary_json_response({{"success", true}, {"id", id}, {"record", std::move(load.record)}});
}

Response connect_unload_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  try {
    auto extensions = state->extensions;
    if (!extensions) throw Error(rpc::unavailable("extension service"));
    extensions->unload_extension(id);
  } catch (const Error& e) {
    return invalid_argument(e.what());
  }
  return connect_unary_json_response({{"success", true}, {"id", id}});
}

Response connect_delete_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  try {
    auto extensions = state->extensions;
    if (!extensions) throw Error(rpc::unavailable("extension service"));
    extensions->delete_extension(id);
  } catch (const Error& e) {
    return connect_error_response(500, "internal", e.what());
  }
  return connect_unary_json_response({{"success", true}, {"id", id}});
}

// ---- browser ----

rt::Task<Response> connect_browser_session_status(ConnectRequest req) {
  std::optional<std::string> session_id = first_string_field(req.request, {"sessionId", "session_id"});
  if (session_id && trim(*session_id).empty()) session_id.reset();
  std::optional<browser::BrowserTargetRecord> record;
  if (auto runtime = req.state->browser) {
    auto status = runtime->browser_session_status(std::move(session_id));
    record = co_await std::move(status);
  }
  if (!record) {
    co_return connect_unary_json_response({{"running", false},
                                           {"url", nullptr},
                                           {"title", nullptr},
                                           {"tabId", nullptr},
                                           {"proxyLabel", nullptr},
                                           {"driver", nullptr},
                                           {"connectionId", nullptr},
                                           {"browserName", nullptr},
                                           {"sessionId", nullptr},
                                           {"profilePath", ""},
                                           {"passkeySupported", false},
                                           {"timeline", json::array()}});
  }
  json out = browser_target_common(*record);
  out["running"] = true;
  out["profilePath"] = "";
  out["updatedAtUnixMs"] = record->updated_at_unix_ms ? json(*record->updated_at_unix_ms) : json(nullptr);
  out["timeline"] = json::array();
  co_return connect_unary_json_response(out);
}

rt::Task<Response> connect_list_browser_targets(ConnectRequest req) {
  std::vector<browser::BrowserTargetRecord> records;
  if (auto runtime = req.state->browser) {
    auto list = runtime->list_browser_targets();
    records = co_await std::move(list);
  }
  json targets = json::array();
  for (const auto& r : records) {
    json t = browser_target_common(r);
    t["targetId"] = r.tab_id ? *r.tab_id : r.session_id;
    t["type"] = "page";
    t["attached"] = true;
    targets.push_back(std::move(t));
  }
  co_return connect_unary_json_response({{"items", targets}, {"targets", targets}});
}

}  // namespace vq::http::late
