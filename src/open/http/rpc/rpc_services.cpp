// The three-segment RPC operations served by the daemon's other services: capabilities,
// daemon information, settings, providers, tools, vault and extensions.
#include "biz/daemon/platform_record.hpp"
#include "biz/provider/provider_service.hpp"
#include "biz/services/extension_service.hpp"
#include "biz/services/space_capability_service.hpp"
#include "biz/services/tool_service.hpp"
#include "biz/services/vault_sync_service.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/node.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/settings/settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/provider_custom.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/server/router_replies.hpp"
#include "open/http/service_calls.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace vq::http::rpc {
namespace {

using nlohmann::json;
using Job = std::function<json()>;
constexpr std::string_view kLogTarget = "velquined_open::http_adapter";

Task<json> blocking(std::string label, Job job) {
  auto work = run_blocking_io(std::move(label), std::move(job));
  co_return co_await std::move(work);
}

Response ok(const json& value) { return json_response_with_status(200, value); }

std::optional<std::string> space_id_arg(const json& args) { return first_string_field(args, {"spaceId"}); }

// ---- capabilities, daemon, settings ----

Task<Response> space_capabilities(RpcCall call) {
  try {
    auto service = call.state->space_capabilities;
    if (!service) throw Error(unavailable("space capability service"));
    Job job = [service] { return service->snapshot_json("default"); };
    auto work = blocking("rpc.space_capabilities", std::move(job));
    co_return ok(co_await std::move(work));
  } catch (const std::exception& e) {
    co_return error_json_response(failure_text(e));
  }
}

Task<Response> daemon_info(RpcCall call) {
  try {
    Job job = [started = call.state->started_at_unix_ms] {
      const auto r = daemon::daemon_platform_record(started);
      return json{{"daemonVersion", r.version},
                  {"platform", r.platform},
                  {"processArchitecture", r.architecture},
                  {"startedAtUnixMs", r.started_at_unix_ms}};
    };
    auto work = blocking("rpc.daemon_info", std::move(job));
    co_return ok(co_await std::move(work));
  } catch (const std::exception& e) {
    co_return error_object(500, failure_text(e));
  }
}

// Settings operations: the value, or an error object: 400 for input the repository refuses,
// else 500.
Task<Response> settings_operation(RpcCall call, std::string label,
                                  std::function<json(ModelSettingsRepository&, const json&)> body) {
  try {
    auto settings = call.state->settings;
    if (!settings) throw Error(unavailable("settings repository"));
    Job job = [settings, body = std::move(body), args = std::move(call.args)] { return body(*settings, args); };
    auto work = blocking(std::move(label), std::move(job));
    co_return ok(co_await std::move(work));
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    co_return error_object(text.starts_with("SPACE_SETTINGS_INVALID_ARGUMENT:") ? 400 : 500, text);
  }
}

Task<Response> settings_read(RpcCall call) {
  return settings_operation(std::move(call), "rpc.get_space_settings",
                            [](ModelSettingsRepository& s, const json&) { return s.get_model_settings(); });
}

// The body names the settings to change; the rest stay (a body of only "toolPolicy" must not
// wipe the categories). "updatedAtUnixMs" is what a settings answer carries, not a setting, so
// a client that sends such an answer back is not refused for it.
Task<Response> settings_write(RpcCall call) {
  return settings_operation(std::move(call), "rpc.save_space_settings", [](ModelSettingsRepository& s, const json& body) {
    json patch = body;
    if (patch.is_object()) patch.erase("updatedAtUnixMs");
    merge_space_settings(s, patch);
    return json{{"success", true}};
  });
}

Task<Response> user_preferences(RpcCall call) {
  return settings_operation(std::move(call), "rpc.get_user_preferences",
                            [](ModelSettingsRepository& s, const json&) { return s.get_user_profile(); });
}

// ---- providers ----

Task<Response> provider_custom(RpcCall call, ProviderCustomOp op) {
  auto handlers = call.state->provider_custom;
  if (!handlers) co_return error_json_response(unavailable("provider service"));
  auto reply = handlers->handle(op, call.state, std::move(call.headers), std::move(call.body));
  co_return co_await std::move(reply);
}

Task<Response> provider_quota(RpcCall call) {
  if (!call.body.empty() && !call.body_is_json)
    co_return connect_error_response(400, "invalid_argument", "invalid quota request: " + call.parse_error);
  const std::string name(
      trim(first_string_field(call.args, {"instanceName", "instance_name", "providerName", "name"}).value_or("")));
  const std::string account(trim(first_string_field(call.args, {"accountId", "account_id"}).value_or("")));
  if (name.empty()) co_return ok(provider::provider_quota_document("缺少供应商名称"));
  auto service = call.state->providers;
  if (!service) co_return ok(provider::provider_quota_document(unavailable("provider service")));
  try {
    auto lookup = provider::cached_provider_quota(service, {name, account});
    co_return ok(co_await std::move(lookup));
  } catch (const std::exception& e) {
    co_return ok(provider::provider_quota_document(failure_text(e)));
  }
}

bool is_import_answer(const json& v) {
  if (!v.is_object()) return false;
  if (auto it = v.find("success"); it != v.end() && it->is_boolean() && !it->get<bool>()) return false;
  for (const char* key : {"auth", "accessToken", "tokens", "OPENAI_API_KEY", "key"})
    if (v.contains(key)) return true;
  return false;
}

std::filesystem::path codex_auth_path() {
  if (const char* codex_home = std::getenv("CODEX_HOME")) return std::filesystem::path(codex_home) / "auth.json";
  for (const char* var : {"HOME", "USERPROFILE"})
    if (const char* home = std::getenv(var)) return std::filesystem::path(home) / ".codex" / "auth.json";
  return std::filesystem::path(".") / ".codex" / "auth.json";
}

json read_codex_auth_file() {
  const auto path = codex_auth_path();
  std::string message;
  std::error_code ec;
  if (auto text = read_file(path, ec, kConfigReadBound, Links::follow)) {
    try {
      return {{"success", true}, {"source", "~/.codex/auth.json"}, {"auth", vq::json::parse_value(*text)}};
    } catch (const vq::json::Error&) {
      message = "[INVALID_ARGUMENT] " + path.string() + " is not valid JSON";
    }
  } else {
    message = "[NOT_FOUND] " + path.string() + " is missing";
  }
  return {{"success", false}, {"supportStatus", "error"}, {"errorMessage", message}, {"statusMessage", message}};
}

Task<Response> codex_import(RpcCall call) {
  auto service = call.state->providers;
  if (auto executor = service ? service->driver_executor() : nullptr) {
    try {
      auto run = executor->run_tool_once("@velquine.core:codex.import_local_auth", json::object());
      json answer = co_await std::move(run);
      if (is_import_answer(answer)) co_return ok(answer);
    } catch (const std::exception&) {
      // The extension could not import: read the file directly.
    }
  }
  auto read = rt::spawn_blocking(&read_codex_auth_file);
  co_return ok(co_await std::move(read));
}

// ---- tools ----

Task<Response> tool_list(RpcCall call) {
  if (!call.body.empty() && !call.body_is_json)
    co_return error_json_response("[INVALID_ARGUMENT] invalid tool list request: " + call.parse_error);
  auto tools = call.state->tools;
  if (!tools) co_return ok({{"tools", json::array()}});
  try {
    Job job = [tools, space = space_id_arg(call.args)] { return tools->list_tool_definitions(space); };
    auto work = blocking("rpc.tool_execution_list", std::move(job));
    json definitions = co_await std::move(work);
    co_return ok({{"tools", std::move(definitions)}});
  } catch (const std::exception& e) {
    co_return error_json_response(failure_text(e));
  }
}

Task<Response> tool_run(RpcCall call) {
  if (!call.body_is_json) co_return error_json_response("[INVALID_ARGUMENT] invalid tool request: " + call.parse_error);
  auto name = first_string_field(call.args, {"tool", "toolName", "name"});
  if (!name) co_return error_object(400, "tool required");
  json arguments = tool_run_arguments(call.args);
  std::string failure;
  try {
    auto tools = call.state->tools;
    if (!tools) throw Error(unavailable("tool service"));
    auto run = tools->tool_host_invoke(*name, std::move(arguments), space_id_arg(call.args));
    const services::ToolResult result = co_await std::move(run);
    json out = {{"success", result.success}};
    if (result.output) out["output"] = *result.output;
    if (result.error_message) out["errorMessage"] = *result.error_message;
    co_return ok(out);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  log::warn(kLogTarget, "RunTool failed", {{"tool", *name}, {"error", failure}});
  co_return error_json_response(failure);
}

// ---- vault ----

Response vault_failure(unsigned status, std::string_view message) {
  return json_response_with_status(status, {{"success", false}, {"error", std::string(message)}});
}

Task<Response> vault_read(RpcCall call) {
  try {
    auto vault = call.state->vault;
    if (!vault) throw Error(unavailable("vault service"));
    Job job = [vault] {
      auto doc = vault->read_vault_sync();
      return doc ? *doc : json(nullptr);
    };
    auto work = blocking("rpc.vault_sync_get", std::move(job));
    json doc = co_await std::move(work);
    co_return ok({{"success", true}, {"vault", std::move(doc)}});
  } catch (const std::exception& e) {
    co_return vault_failure(500, failure_text(e));
  }
}

Task<Response> vault_write(RpcCall call) {
  std::string failure;
  try {
    auto vault = call.state->vault;
    if (!vault) throw Error(unavailable("vault service"));
    Job job = [vault, request = std::move(call.args)] { return json(vault->save_vault_sync(request)); };
    auto work = blocking("rpc.vault_sync_push", std::move(job));
    json updated_at = co_await std::move(work);
    co_return ok({{"success", true}, {"updatedAtUnixMs", std::move(updated_at)}});
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  co_return vault_failure(is_blocking_panic(failure) ? 500 : 400, failure);
}

// ---- extensions ----

Task<Response> bundle_list(RpcCall call) {
  auto extensions = call.state->extensions;
  if (!extensions) co_return ok({{"bundles", json::array()}, {"plugins", json::array()}});
  try {
    Job job = [extensions] { return extensions->list_bundle_entries(std::nullopt); };
    auto work = blocking("rpc.list_bundles", std::move(job));
    json entries = co_await std::move(work);
    co_return ok({{"bundles", entries}, {"plugins", entries}});
  } catch (const std::exception& e) {
    co_return error_json_response(failure_text(e));
  }
}

Task<Response> extension_list(RpcCall call) {
  auto extensions = call.state->extensions;
  if (!extensions) co_return ok({{"extensions", json::array()}, {"plugins", json::array()}});
  try {
    Job job = [extensions] { return extensions->list_extension_summaries(); };
    auto work = blocking("rpc.list_extensions", std::move(job));
    json summaries = co_await std::move(work);
    co_return ok({{"extensions", summaries}, {"plugins", summaries}});
  } catch (const std::exception& e) {
    co_return error_object(500, failure_text(e));
  }
}

Task<Response> extension_operation(RpcCall call, RpcOperation op) {
  const auto id = first_string_field(call.args, {"id", "extensionId", "extension_id"});
  if (!id || id->empty()) co_return error_object(400, "Extension id is required");
  auto extensions = call.state->extensions;
  const unsigned failure_status = op == RpcOperation::extension_delete ? 500 : 400;
  if (!extensions) co_return error_object(failure_status, unavailable("extension service"));
  std::string failure;
  try {
    if (op == RpcOperation::extension_load) {
      // The outcome as {"status", "body"} so that the blocking job can choose the reply.
      Job job = [extensions, id = *id] {
        ExtensionLoadOutcome load = load_extension_by_id(*extensions, id);
        if (load.status != 200) return json{{"status", load.status}, {"body", {{"error", std::move(load.error)}}}};
        return json{{"status", 200}, {"body", {{"success", true}, {"id", id}, {"record", std::move(load.record)}}}};
      };
      auto work = blocking("rpc.load_extension", std::move(job));
      json outcome = co_await std::move(work);
      co_return json_response_with_status(outcome["status"].get<unsigned>(), outcome["body"]);
    }
    const bool unload = op == RpcOperation::extension_unload;
    Job job = [extensions, id = *id, unload] {
      if (unload)
        extensions->unload_extension(id);
      else
        extensions->delete_extension(id);
      return json(nullptr);
    };
    auto work = blocking(unload ? "rpc.unload_extension" : "rpc.delete_extension", std::move(job));
    co_await std::move(work);
    co_return ok({{"success", true}, {"id", *id}});
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  co_return error_object(is_blocking_panic(failure) ? 500 : failure_status, failure);
}

}  // namespace

Task<Response> run_service_operation(RpcOperation op, RpcCall call) {
  using Op = RpcOperation;
  switch (op) {
    case Op::space_capabilities:
      return space_capabilities(std::move(call));
    case Op::daemon_info:
      return daemon_info(std::move(call));
    case Op::settings_read:
      return settings_read(std::move(call));
    case Op::settings_write:
      return settings_write(std::move(call));
    case Op::user_preferences:
      return user_preferences(std::move(call));
    case Op::provider_test:
      return provider_custom(std::move(call), ProviderCustomOp::test);
    case Op::provider_upsert:
      return provider_custom(std::move(call), ProviderCustomOp::upsert);
    case Op::provider_delete:
      return provider_custom(std::move(call), ProviderCustomOp::remove);
    case Op::provider_toggle:
      return provider_custom(std::move(call), ProviderCustomOp::toggle);
    case Op::provider_proxy:
      return provider_custom(std::move(call), ProviderCustomOp::proxy);
    case Op::provider_list:
      return provider_custom(std::move(call), ProviderCustomOp::list);
    case Op::provider_quota:
      return provider_quota(std::move(call));
    case Op::codex_import:
      return codex_import(std::move(call));
    case Op::tool_list:
      return tool_list(std::move(call));
    case Op::tool_run:
      return tool_run(std::move(call));
    case Op::vault_read:
      return vault_read(std::move(call));
    case Op::vault_write:
      return vault_write(std::move(call));
    case Op::bundle_list:
      return bundle_list(std::move(call));
    case Op::extension_list:
      return extension_list(std::move(call));
    default:
      return extension_operation(std::move(call), op);
  }
}

}  // namespace vq::http::rpc
