#include "open/http/rpc/rpc.hpp"

#include "common/json/node.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/read_only_methods.hpp"
#include "open/http/server/router_replies.hpp"

#include <array>
#include <vector>

namespace vq::http {
namespace {

using Names = std::vector<std::string_view>;  // empty: any name

// Whether GET may reach an operation: only operations that change nothing (see
// read_only_methods.hpp); `listing` takes the method name's word for it ("list", "get").
enum class Reads { no, yes, listing };

struct Row {
  Names domains;
  Names sub_domains;
  Names methods;
  RpcOperation op;
  Reads reads;
};

using Op = RpcOperation;
const Names kAny{};
const Names kSpace{"space", "spaces"};
const Names kSettingsDomains{"space", "settings"};
const Names kSettingsSubs{"settings", "config", "manage"};
const Names kSessionSubs{"chat", "manage"};
const Names kExtensionDomains{"extension", "extensions", "plugin", "plugins"};

// Walked top to bottom; the first row that takes all three names is the operation.
const std::array<Row, 34> kRows{{
    {kSpace, {"capabilities", "capability"}, {"get", "list", "snapshot"}, Op::space_capabilities, Reads::yes},
    {{"daemon"}, {"info"}, {"get", "info"}, Op::daemon_info, Reads::yes},
    {{"project"}, {"manage", "index", "item"}, {"list", "get"}, Op::project_list, Reads::yes},
    {{"project"}, {"manage", "item"}, {"register", "add", "create"}, Op::project_register_removed, Reads::yes},
    {kSettingsDomains, kSettingsSubs, {"get", "info"}, Op::settings_read, Reads::yes},
    {kSettingsDomains, kSettingsSubs, {"update", "save", "set"}, Op::settings_write, Reads::no},
    {{"user"}, {"preferences", "profile"}, {"get", "info"}, Op::user_preferences, Reads::yes},
    {{"session"}, kSessionSubs, {"list", "get"}, Op::session_list, Reads::yes},
    {{"session"}, kSessionSubs, {"create", "add"}, Op::session_create, Reads::no},
    {{"session"}, kSessionSubs, {"history", "messages"}, Op::session_history, Reads::yes},
    {{"session"}, kSessionSubs, {"delete", "remove"}, Op::session_delete, Reads::no},
    {{"session"}, kSessionSubs, {"send", "start"}, Op::chat_send, Reads::no},
    {{"session"}, kSessionSubs, {"stop", "cancel"}, Op::chat_stop, Reads::no},
    {{"project"},
     {"manage", "item", "directory"},
     {"remove", "delete", "associate", "link", "associatedirectory", "disassociate", "unlink", "disassociatedirectory",
      "setprimary", "set-primary", "setprimarydirectory"},
     Op::project_directories_removed, Reads::yes},
    {{"provider"}, {"custom"}, {"test"}, Op::provider_test, Reads::no},
    {{"provider"}, {"custom"}, {"upsert", "save"}, Op::provider_upsert, Reads::no},
    {{"provider"}, {"custom"}, {"delete", "remove"}, Op::provider_delete, Reads::no},
    {{"provider"}, {"custom"}, {"toggle"}, Op::provider_toggle, Reads::no},
    {{"provider"}, {"custom"}, {"proxy"}, Op::provider_proxy, Reads::no},
    {{"provider"}, {"custom"}, {"list"}, Op::provider_list, Reads::yes},
    {{"provider"}, {"quota"}, {"get", "info"}, Op::provider_quota, Reads::yes},
    {{"provider"}, {"codex"}, {"import-local", "importlocal"}, Op::codex_import, Reads::no},
    {{"tool"}, {"execution"}, {"list"}, Op::tool_list, Reads::yes},
    {{"tool"}, {"execution"}, {"run"}, Op::tool_run, Reads::no},
    {{"mcp"}, {"server"}, kAny, Op::mcp_server, Reads::listing},
    {{"vault"}, {"sync"}, {"get", "fetch", "list", "read"}, Op::vault_read, Reads::yes},
    {{"vault"}, {"sync"}, {"push", "save", "set", "post", "update"}, Op::vault_write, Reads::no},
    {kExtensionDomains, {"bundle", "bundles", "market"}, kAny, Op::bundle_list, Reads::yes},
    {kExtensionDomains, kAny, {"list", "get"}, Op::extension_list, Reads::yes},
    {kExtensionDomains, kAny, {"load"}, Op::extension_load, Reads::no},
    {kExtensionDomains, kAny, {"unload"}, Op::extension_unload, Reads::no},
    {kExtensionDomains, kAny, {"delete", "remove", "uninstall"}, Op::extension_delete, Reads::no},
    {{"team"}, {"proposal"}, kAny, Op::team_proposals_removed, Reads::yes},
    {kAny, kAny, kAny, Op::unknown, Reads::yes},
}};

bool takes(const Names& names, std::string_view name) {
  if (names.empty()) return true;
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

bool is_mcp_method(std::string_view m) {
  return takes({"list", "get", "register", "add", "create", "remove", "delete"}, m);
}

// Provider quota and the credential import refuse with their own text.
Response token_refusal(RpcOperation op) {
  if (op == Op::provider_quota || op == Op::codex_import)
    return connect_error_response(401, "unauthenticated", "missing or invalid auth token");
  return connect_unauthenticated();
}

Response run_fixed(RpcOperation op) {
  switch (op) {
    case Op::project_list:
      return json_response_with_status(200, {{"projects", nlohmann::json::array()}});
    case Op::project_register_removed:
    case Op::project_directories_removed:
      return connect_error_response(501, "gone", "[GONE] legacy project sandbox storage removed");
    case Op::team_proposals_removed:
      return rpc::error_object(404, "team proposal RPCs have been removed");
    default:
      return json_response_with_status(200, nlohmann::json::object());
  }
}

}  // namespace

std::pair<std::size_t, RpcOperation> next_rpc_row(std::size_t from_row, std::string_view domain,
                                                  std::string_view sub_domain, std::string_view method) {
  for (std::size_t i = from_row; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    if (takes(r.domains, domain) && takes(r.sub_domains, sub_domain) && takes(r.methods, method)) return {i, r.op};
  }
  return {kRows.size() - 1, Op::unknown};
}

bool rpc_operation_is_read_only(RpcOperation op, std::string_view method) noexcept {
  for (const Row& r : kRows) {
    if (r.op != op) continue;
    if (r.reads == Reads::listing) return method == "list" || method == "get";
    return r.reads == Reads::yes;
  }
  return false;
}

RpcOperation resolve_rpc_operation(std::string_view domain, std::string_view sub_domain, std::string_view method,
                                   bool body_is_json) {
  for (std::size_t from = 0;;) {
    const auto [row, op] = next_rpc_row(from, domain, sub_domain, method);
    const bool passes_on = (op == Op::settings_write && !body_is_json) || (op == Op::mcp_server && !is_mcp_method(method));
    if (!passes_on) return op;
    from = row + 1;
  }
}

Task<Response> rpc_three_segment_handler(std::shared_ptr<AppState> state, std::string domain, std::string sub_domain,
                                         std::string method, Headers headers, std::string body, QueryMap token_query) {
  rpc::RpcCall call;
  call.state = std::move(state);
  call.method = to_lower(method);
  call.headers = std::move(headers);
  call.body = std::move(body);
  try {
    call.args = json::parse_value(call.body);
    call.body_is_json = true;
  } catch (const std::exception& e) {
    call.parse_error = e.what();
  }
  const RpcOperation op = resolve_rpc_operation(to_lower(domain), to_lower(sub_domain), call.method, call.body_is_json);

  // Every operation acts for the desktop user, so every one requires the token, not only the
  // ones that start work or read credentials.
  if (!check_request_token(call.headers, token_query)) co_return token_refusal(op);

  // A settings write whose body is not JSON would fall through to the fixed empty answer: the
  // client would be told it succeeded while nothing was stored.
  if (!call.body_is_json &&
      resolve_rpc_operation(to_lower(domain), to_lower(sub_domain), call.method, true) == Op::settings_write)
    co_return rpc::error_object(400, "[INVALID_ARGUMENT] invalid settings request: " +
                                         (call.body.empty() ? std::string("the body is empty") : call.parse_error));

  switch (op) {
    case Op::project_list:
    case Op::project_register_removed:
    case Op::project_directories_removed:
    case Op::team_proposals_removed:
    case Op::unknown:
      co_return run_fixed(op);
    case Op::session_list:
    case Op::session_create:
    case Op::session_history:
    case Op::session_delete:
    case Op::chat_send:
    case Op::chat_stop:
    {
      auto work = rpc::run_session_operation(op, std::move(call));
      co_return co_await std::move(work);
    }
    case Op::mcp_server: {
      auto work = mcp_server_registry_op(call.state, call.method, std::move(call.body));
      auto answer = co_await std::move(work);
      co_return answer ? std::move(*answer) : run_fixed(Op::unknown);
    }
    default:
    {
      auto work = rpc::run_service_operation(op, std::move(call));
      co_return co_await std::move(work);
    }
  }
}

Response rpc_token_refusal(const Request& req) {
  // Only the quota and import rows answer differently, and neither depends on the body.
  return token_refusal(resolve_rpc_operation(to_lower(req.param("domain")), to_lower(req.param("sub_domain")),
                                             to_lower(req.param("method")), true));
}

Task<Response> rpc_three_segment(std::shared_ptr<AppState> state, Request req) {
  if (is_get_or_head(req.method)) {
    bool json_body = false;
    try {
      json::parse_value(req.body);
      json_body = true;
    } catch (const std::exception&) {
    }
    const std::string method = to_lower(req.param("method"));
    const auto op = resolve_rpc_operation(to_lower(req.param("domain")), to_lower(req.param("sub_domain")), method, json_body);
    if (!rpc_operation_is_read_only(op, method)) co_return post_required_response("this operation");
  }
  QueryMap query = token_query(req);
  auto work = rpc_three_segment_handler(std::move(state), std::string(req.param("domain")),
                                       std::string(req.param("sub_domain")), std::string(req.param("method")),
                                       std::move(req.headers), std::move(req.body), std::move(query));
  co_return co_await std::move(work);
}

namespace rpc {

Response error_object(unsigned status, std::string_view message) {
  return json_response_with_status(status, {{"error", std::string(message)}});
}

Response code_object(std::string_view message) {
  return json_response_with_status(400, {{"code", "invalid_argument"}, {"message", std::string(message)}});
}

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const Error*>(&e)) return e.what();
  // A library's own text (a JSON parser's, a container's) means nothing to the client and
  // can show internals: it goes to the log only.
  log::warn("velquined_open::http::rpc", "request failed", {{"error", std::string_view(e.what())}});
  return "[INTERNAL] the request failed unexpectedly; the daemon log has the details";
}

bool is_blocking_panic(std::string_view message) noexcept {
  return message.starts_with("[INTERNAL] blocking io task '");
}

std::string unavailable(std::string_view service) {
  return "[UNAVAILABLE] " + std::string(service) + " is not running";
}

}  // namespace rpc
}  // namespace vq::http
