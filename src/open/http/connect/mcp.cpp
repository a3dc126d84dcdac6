// Connect methods for the MCP server registry, through the operations the three-segment RPC
// also uses (rpc/rpc_mcp.cpp).
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vq::http::connect_methods {
namespace {

// The registry's answer as a value: the reply body parsed (null when it is not JSON).
json registry_result(const Response& res) {
  try {
    return vq::json::parse_value(res.body);
  } catch (const vq::json::Error&) {
    return nullptr;
  }
}

// The reply to a register or remove whose result is not 200.
Response mcp_failure(const Response& res, const json& result, std::string_view fallback) {
  const unsigned status = res.status >= 100 && res.status <= 999 ? res.status : 400;
  const auto message = first_string_field(result, {"error"});
  return connect_error_response(status, "invalid_argument", message ? std::string_view(*message) : fallback);
}

// Register and remove send the raw body, or the request JSON when the body is empty.
std::string mcp_payload(const ConnectRequest& req) {
  return req.body.empty() ? compact_json_text(req.request) : req.body;
}

rt::Task<std::pair<Response, json>> run_mcp(StatePtr state, std::string method, std::string payload) {
  auto op = mcp_server_registry_op(std::move(state), std::move(method), std::move(payload));
  std::optional<Response> res = co_await std::move(op);
  if (!res) res = rpc::error_object(500, "unknown MCP server operation");
  json result = registry_result(*res);
  co_return std::pair{std::move(*res), std::move(result)};
}

}  // namespace

rt::Task<Response> list_mcp_servers(ConnectRequest req) {
  auto [res, result] = co_await run_mcp(req.state, "list", req.body);
  co_return connect_unary_json_response(
      {{"servers", member_or_null(result, "servers")}, {"serversJson", compact_json_text(result)}});
}

rt::Task<Response> register_mcp_server(ConnectRequest req) {
  auto [res, result] = co_await run_mcp(req.state, "register", mcp_payload(req));
  if (res.status != 200) co_return mcp_failure(res, result, "MCP register failed");
  co_return connect_unary_json_response(
      {{"server", member_or_null(result, "server")}, {"serverJson", compact_json_text(result)}});
}

rt::Task<Response> remove_mcp_server(ConnectRequest req) {
  const std::string name = first_string_field(req.request, {"name"}).value_or("");
  auto [res, result] = co_await run_mcp(req.state, "remove", mcp_payload(req));
  if (res.status != 200) co_return mcp_failure(res, result, "MCP remove failed");
  co_return connect_unary_json_response({{"success", true}, {"name", name}});
}

}  // namespace vq::http::connect_methods
