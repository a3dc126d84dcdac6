// MCP server registry operations, shared by the three-segment RPC and the Connect late stage.
// Registering only records the server in `mcp_servers.json`; nothing is started here.
#include <map>
#include <vector>

#include "common/json/node.hpp"
#include "common/util/unicode.hpp"
#include "domain/mcp/mcp_server_config.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect_reply.hpp"
#include "open/http/router_replies.hpp"
#include "open/http/rpc_internal.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
using rpc::error_object;

enum class McpMethod { list, add, remove };

std::optional<McpMethod> mcp_method(std::string_view m) {
  if (m == "list" || m == "get") return McpMethod::list;
  if (m == "register" || m == "add" || m == "create") return McpMethod::add;
  if (m == "remove" || m == "delete") return McpMethod::remove;
  return std::nullopt;
}

// A 400 answer, carried out of the argument readers.
struct BadRequest {
  std::string message;
};

json parse_body(const std::string& body, std::string_view empty_message) {
  if (body.empty()) throw BadRequest{std::string(empty_message)};
  try {
    return vq::json::parse_value(body);
  } catch (const std::exception& e) {
    throw BadRequest{std::string("invalid json: ") + e.what()};
  }
}

std::vector<std::string> string_array(const json& config, const char* field) {
  auto it = config.find(field);
  if (it == config.end() || it->is_null()) return {};
  if (!it->is_array()) throw BadRequest{std::string(field) + " must be an array of strings"};
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw BadRequest{std::string(field) + " must be an array of strings"};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> string_map(const json& config) {
  auto it = config.find("env");
  if (it == config.end() || it->is_null()) return {};
  if (!it->is_object()) throw BadRequest{"env must be an object of strings"};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) throw BadRequest{"env must be an object of strings"};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

mcp::McpServerConfig config_from_body(const std::string& body) {
  const json doc = parse_body(body, "name and command are required");
  const json& config = (doc.is_object() && doc.contains("server")) ? doc["server"] : doc;
  const auto name = first_string_field(config, {"name", "serverName"});
  const auto command = first_string_field(config, {"command"});
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  if (config.is_object()) {
    args = string_array(config, "args");
    env = string_map(config);
  }
  if (!name || !command) throw BadRequest{"name and command are required"};
  try {
    return mcp::new_mcp_server_config(*name, *command, std::move(args), std::move(env));
  } catch (const Error& e) {
    throw BadRequest{e.what()};
  }
}

std::string name_from_body(const std::string& body) {
  const json doc = parse_body(body, "name is required");
  std::string name(trim(first_string_field(doc, {"name", "serverName"}).value_or("")));
  if (name.empty()) throw BadRequest{"name is required"};
  return name;
}

Response run_mcp(const std::shared_ptr<mcp::McpServerRegistry>& registry, McpMethod method, const std::string& body) {
  try {
    switch (method) {
      case McpMethod::list: {
        json servers = json::array();
        for (const auto& s : registry->list_servers()) servers.push_back(mcp::mcp_server_status_json(s));
        return json_response_with_status(200, {{"servers", std::move(servers)}});
      }
      case McpMethod::add: {
        const auto config = config_from_body(body);
        registry->register_server(config);
        return json_response_with_status(200, {{"success", true}, {"server", mcp::mcp_server_status_json(config)}});
      }
      case McpMethod::remove: {
        const std::string name = name_from_body(body);
        if (!registry->remove_server(name)) return error_object(404, "MCP_SERVER_NOT_FOUND: " + name);
        return json_response_with_status(200, {{"success", true}, {"removed", true}, {"name", name}});
      }
    }
  } catch (const BadRequest& bad) {
    return error_object(400, bad.message);
  } catch (const std::exception& e) {
    return error_object(500, e.what());
  }
  return error_object(500, "unknown MCP server operation");
}

}  // namespace

Task<std::optional<Response>> mcp_server_registry_op(std::shared_ptr<AppState> state, std::string method,
                                                     std::string body) {
  const auto which = mcp_method(method);
  if (!which) co_return std::nullopt;
  auto registry = state->mcp_servers;
  if (!registry) co_return error_object(500, rpc::unavailable("MCP server registry"));
  // The registry reads and writes one small file under its lock.
  auto job = [registry, which = *which, body = std::move(body)] { return run_mcp(registry, which, body); };
  Response res = co_await rt::spawn_blocking(std::move(job));
  if (res.status < 100 || res.status > 999) res.status = 500;
  co_return res;
}

}  // namespace vq::http
