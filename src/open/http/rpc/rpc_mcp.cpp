// MCP server registry operations, shared by the three-segment RPC and the Connect late stage.
// Registering records the server in `mcp_servers.json` and stops a process of that name;
// nothing is started here (a server starts when its tools are first needed). The list shows
// the client's view of each configured server, with the last failure of one that did not
// load or whose process ended.
#include "biz/tool/mcp/mcp_tools.hpp"
#include "client/mcp/mcp_client.hpp"
#include "common/json/node.hpp"
#include "common/util/unicode.hpp"
#include "domain/mcp/mcp_server_config.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/server/router_replies.hpp"

#include <map>
#include <vector>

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

// Only a missing member means none; one given as null is no array and refused.
std::vector<std::string> string_array(const json& config, const char* field) {
  auto it = config.find(field);
  if (it == config.end()) return {};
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
  if (it == config.end()) return {};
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

// What the blocking part of an operation leaves for the client: the reply, and the server
// whose process must stop now that its entry changed or went.
struct McpOutcome {
  Response response;
  std::optional<mcp::McpServerConfig> registered;
  std::optional<std::string> removed;
};

// The server processes as this operation sees them: through the tool source when the daemon
// runs one, else the bare client.
struct McpProcesses {
  std::shared_ptr<tool::McpToolSource> source;
  std::shared_ptr<mcp::McpClient> client;

  std::optional<mcp::McpServerStatus> status(const std::string& name) const {
    if (source) return source->status(name);
    return client ? client->server_status(name) : std::nullopt;
  }
  Task<void> stop(std::string name) const {
    if (source) {
      co_await source->unload(std::move(name));
    } else if (client) {
      co_await client->unload_server(std::move(name));
    }
  }
};

json status_json(const mcp::McpServerConfig& config, const McpProcesses& processes) {
  return mcp::mcp_server_status_json(config, mcp::mcp_server_runtime(processes.status(config.name)));
}

McpOutcome run_mcp(const std::shared_ptr<mcp::McpServerRegistry>& registry, const McpProcesses& client,
                   McpMethod method, const std::string& body) {
  try {
    switch (method) {
      case McpMethod::list: {
        json servers = json::array();
        for (const auto& s : registry->list_servers()) servers.push_back(status_json(s, client));
        return {json_response_with_status(200, {{"servers", std::move(servers)}}), std::nullopt, std::nullopt};
      }
      case McpMethod::add: {
        auto config = config_from_body(body);
        registry->register_server(config);
        return {Response{}, std::move(config), std::nullopt};
      }
      case McpMethod::remove: {
        std::string name = name_from_body(body);
        if (!registry->remove_server(name)) return {error_object(404, "MCP_SERVER_NOT_FOUND: " + name), {}, {}};
        return {json_response_with_status(200, {{"success", true}, {"removed", true}, {"name", name}}), std::nullopt,
                std::move(name)};
      }
    }
  } catch (const BadRequest& bad) {
    return {error_object(400, bad.message), std::nullopt, std::nullopt};
  } catch (const std::exception& e) {
    return {error_object(500, e.what()), std::nullopt, std::nullopt};
  }
  return {error_object(500, "unknown MCP server operation"), std::nullopt, std::nullopt};
}

}  // namespace

Task<std::optional<Response>> mcp_server_registry_op(std::shared_ptr<AppState> state, std::string method,
                                                     std::string body) {
  const auto which = mcp_method(method);
  if (!which) co_return std::nullopt;
  auto registry = state->mcp_servers;
  if (!registry) co_return error_object(500, rpc::unavailable("MCP server registry"));
  const McpProcesses client{state->mcp_tools, state->mcp_client};
  // The registry reads and writes one small file under its lock.
  auto job = [registry, client, which = *which, body = std::move(body)] { return run_mcp(registry, client, which, body); };
  McpOutcome out = co_await rt::spawn_blocking(std::move(job));
  // A changed or removed entry stops the process running under its name (input closed, then
  // a grace period before a kill); registering never starts one.
  if (out.registered) {
    auto stopping = client.stop(out.registered->name);
    co_await std::move(stopping);
    out.response = json_response_with_status(200, {{"success", true}, {"server", status_json(*out.registered, client)}});
  }
  if (out.removed) {
    auto stopping = client.stop(*out.removed);
    co_await std::move(stopping);
  }
  Response res = std::move(out.response);
  if (res.status < 100 || res.status > 999) res.status = 500;
  co_return res;
}

}  // namespace vq::http
