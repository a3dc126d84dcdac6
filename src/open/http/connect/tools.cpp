// Connect methods for tools, skills and the built-in browser. A service that is not running
// answers as an empty one where the method has no failure form, else through that form.
#include "biz/browser/browser_runtime.hpp"
#include "biz/services/skill_service.hpp"
#include "biz/services/tool_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"

#include <optional>
#include <string>

namespace vq::http::connect_methods {
namespace {

constexpr std::string_view kToolsLogTarget = "velquined_open::http_adapter";

std::string string_member_or_empty(const json& value, const char* key) {
  return first_string_field(value, {key}).value_or("");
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

json member_or_null(const json& value, const char* key) {
  if (value.is_object())
    if (auto it = value.find(key); it != value.end()) return *it;
  return nullptr;
}

// ---- tools ----

Response list_tools(const json& request, const StatePtr& state) {
  auto tools = state->tools;
  json out = json::array();
  if (!tools) return connect_unary_json_response({{"tools", std::move(out)}});
  json definitions;
  try {
    definitions = tools->list_tool_definitions(first_string_field(request, {"spaceId"}));
  } catch (const Error& e) {
    return connect_error_from(e);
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

rt::Task<Response> run_tool(ConnectRequest req) {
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
    log::warn(kToolsLogTarget, "RunTool failed",
              {{"event", "tool.rpc.fail"}, {"tool", *name}, {"space_id", *space_id}, {"error", failure}});
  else
    log::warn(kToolsLogTarget, "RunTool failed", {{"event", "tool.rpc.fail"}, {"tool", *name}, {"error", failure}});
  if (failure.starts_with("[")) co_return connect_error_from_message(failure);
  co_return invalid_argument(failure);
}

// ---- skills and tool modules ----

Response list_skills(const json&, const StatePtr& state) {
  auto skills = state->skills;
  return connect_unary_json_response(skills ? skills->list_local_skills() : json::array());
}

Response get_skill_detail(const json& request, const StatePtr& state) {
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
    return connect_error_from(e);
  }
  return connect_error_from_message(not_found);
}

// ---- browser ----

rt::Task<Response> browser_session_status(ConnectRequest req) {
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

rt::Task<Response> list_browser_targets(ConnectRequest req) {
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

}  // namespace vq::http::connect_methods
