#pragma once
// The three-segment RPC: `/api/rpc/{domain}/{sub_domain}/{method}` names one operation of a
// fixed table (with aliases; matching is on the fully lower-cased segments). Arguments come
// from the JSON body; a triple outside the table answers 200 with the empty object. Every
// operation, unknown triples included, requires the API token when one is configured.
#include "open/http/server/router.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vq::http {

enum class RpcOperation {
  space_capabilities,
  daemon_info,
  project_list,
  project_register_removed,
  settings_read,
  settings_write,
  user_preferences,
  session_list,
  session_create,
  session_history,
  session_delete,
  chat_send,
  chat_stop,
  project_directories_removed,
  provider_test,
  provider_upsert,
  provider_delete,
  provider_toggle,
  provider_proxy,
  provider_list,
  provider_quota,
  codex_import,
  tool_list,
  tool_run,
  mcp_server,
  vault_read,
  vault_write,
  bundle_list,
  extension_list,
  extension_load,
  extension_unload,
  extension_delete,
  team_proposals_removed,
  unknown,
};

// The first table row at or after `from_row` (0-based) that takes the lower-cased triple, with
// its index. The last row takes everything.
std::pair<std::size_t, RpcOperation> next_rpc_row(std::size_t from_row, std::string_view domain,
                                                  std::string_view sub_domain, std::string_view method);
// The operation of a request: the table walk with the body-dependent rules (the settings write
// needs a body that is valid JSON; the MCP row passes methods that are not its own on).
RpcOperation resolve_rpc_operation(std::string_view domain, std::string_view sub_domain, std::string_view method,
                                   bool body_is_json);

// Whether GET may reach the operation: it changes nothing. `method` is the lower-cased last
// path segment (it picks the MCP registry operation). Read from the operation table.
bool rpc_operation_is_read_only(RpcOperation op, std::string_view method) noexcept;

// `token_query`: the query as the token check reads it (auth.hpp, token_query).
Task<Response> rpc_three_segment_handler(std::shared_ptr<AppState> state, std::string domain, std::string sub_domain,
                                         std::string method, Headers headers, std::string body,
                                         QueryMap token_query = {});
// The answer of the route to a request without the token: the provider quota and the local
// credential import keep their own text.
Response rpc_token_refusal(const Request& req);
// The route's handler: takes the three named path segments.
Task<Response> rpc_three_segment(std::shared_ptr<AppState> state, Request req);

// One MCP server registry operation by lower-cased method ("list"/"get", "register"/"add"/
// "create", "remove"/"delete"); nothing for any other method.
Task<std::optional<Response>> mcp_server_registry_op(std::shared_ptr<AppState> state, std::string method,
                                                     std::string body);

}  // namespace vq::http
