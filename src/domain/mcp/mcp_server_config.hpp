#pragma once
// One configured MCP server: the program the daemon may start as a child process and speak
// the Model Context Protocol with. Every path that describes a server builds it through
// new_mcp_server_config, so no unvalidated entry exists.
#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/node.hpp"

namespace vq::mcp {

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const McpServerConfig&) const = default;
};

// The message of the first rule the entry breaks: "MCP server name is invalid", "MCP server
// command is invalid", "MCP server args are invalid", "MCP server env is invalid".
std::optional<std::string> validate_mcp_server_config(const McpServerConfig& config);
// Trims name and command, then validates; throws vq::Error with the validation message.
McpServerConfig new_mcp_server_config(std::string_view name, std::string_view command,
                                      std::vector<std::string> args, std::map<std::string, std::string> env);

// {"name","command","args","env"} in that order, as the servers document stores it.
nlohmann::ordered_json mcp_server_entry_json(const McpServerConfig& config);
// Reads one stored entry (object form, or the array form [name, command, args?, env?]) and
// validates it; throws vq::Error with the reader's message (without a document position) or
// the validation's message. The node form also sees a key written twice.
McpServerConfig read_mcp_server_entry(const json::Node& node);
McpServerConfig read_mcp_server_entry(const nlohmann::json& value);

// The end of what a server wrote to its standard error, shared between the client's record
// of the server and the task that collects the stream.
class McpStderrTail {
 public:
  static constexpr std::size_t kMaxBytes = 2048;
  // Adds one chunk as read: decoded by itself (ill-formed bytes become U+FFFD), then the
  // front is dropped so that at most kMaxBytes remain, never splitting a character.
  void append(std::string_view chunk);
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string tail_;
};

// What the MCP client knows of a server's process. A server that is not loaded reads as
// stopped, without tools and without error.
struct McpServerRuntime {
  bool running = false;
  std::optional<long long> pid;
  std::vector<nlohmann::json> tools;  // {serverName, toolName, description, inputSchema}
  std::optional<std::string> last_error;
};

// The status object of one server: name, command, args, hasEnv, envKeys, running, pid,
// tools, lastError.
nlohmann::json mcp_server_status_json(const McpServerConfig& config, const McpServerRuntime& runtime = {});

}  // namespace vq::mcp
