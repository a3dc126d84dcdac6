#pragma once
// The daemon's one client for MCP servers: each loaded server is a child process spoken to in
// JSON-RPC 2.0 over its standard input and output. Loading is always explicit; the client
// never reads the servers file.
//
// Failures are thrown as vq::Error whose text is "MCP_LOAD_FAILED: <message>" (every load
// failure and every failed exchange of a tool call) or "MCP_SERVER_NOT_LOADED: <name>".
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/mcp/mcp_server_config.hpp"

namespace vq::mcp {

struct McpTool {
  std::string server_name;
  std::string tool_name;
  std::string description;
  nlohmann::json input_schema;
  bool operator==(const McpTool&) const = default;
};

struct McpServerStatus {
  std::vector<McpTool> tools;
  std::optional<std::string> last_error;
  std::optional<std::uint32_t> pid;
  bool running = false;
};

struct McpClientTiming {
  // The longest one request waits for its answer.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(8);
  // How long a stopping server may take to exit after its input closed, before it is killed.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(3);
};

class McpClient {
 public:
  explicit McpClient(McpClientTiming timing = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Starts the server (stopping a loaded one of the same name first), performs the handshake
  // and reads its tools. Nothing is left behind when it fails.
  rt::Task<McpServerStatus> load_server(McpServerConfig config);
  // Removes the server and stops its process: input closed, then a grace period, then a kill.
  // A name that is not loaded changes nothing.
  rt::Task<void> unload_server(std::string name);
  // Never waits. A server whose process has ended is reported once (not running, with its
  // standard-error tail) and forgotten.
  std::optional<McpServerStatus> server_status(const std::string& name) const;
  // The "result" of the server's answer to "tools/call", unchanged. A result the server marks
  // "isError" fails with "tool returned isError" (its content is not passed on); a call not
  // answered in time is cancelled at the server.
  rt::Task<nlohmann::json> call_tool(std::string server_name, std::string tool_name, nlohmann::json arguments);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the status object of a configured server shows of its process.
McpServerRuntime mcp_server_runtime(const std::optional<McpServerStatus>& status);

}  // namespace vq::mcp
