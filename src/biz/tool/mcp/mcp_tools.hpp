#pragma once
// The tools of the registered MCP servers as tools of a space. A server is started the first
// time something needs its tools (a turn's tool scope, a direct tool list or run, the
// capability snapshot), and started again at the next use after its process ended. A server
// that cannot be started is left out (the rest goes on without its tools) and its failure is
// shown in the server list until it loads again.
//
// Each tool is offered as "mcp__<server>__<tool>": letters, digits and "_" stay, "-" is
// written "--" and every other byte "-" and two lower-case hex digits, and an "_" of the
// server name that would touch the separator is escaped too, so the id holds only what model
// tool names allow and decodes back to exactly one server and tool.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"
#include "client/mcp/mcp_client.hpp"
#include "common/runtime/sync.hpp"
#include "common/runtime/worker_thread.hpp"

namespace vq::mcp {
class McpServerRegistry;
}

namespace vq::tool {

inline constexpr std::string_view kMcpToolPrefix = "mcp__";

std::string mcp_tool_id(std::string_view server, std::string_view tool);
// The server and tool of an id mcp_tool_id made; none for any other text.
std::optional<std::pair<std::string, std::string>> parse_mcp_tool_id(std::string_view id);

class McpToolSource : public std::enable_shared_from_this<McpToolSource> {
 public:
  McpToolSource(std::shared_ptr<mcp::McpServerRegistry> registry, std::shared_ptr<mcp::McpClient> client)
      : registry_(std::move(registry)), client_(std::move(client)) {}

  // The tools of every registered server, in registry order, starting the servers that are
  // not running. Never fails: an unreadable registry or a server that does not start gives
  // no tools (and a warning).
  rt::Task<std::vector<SharedTool>> tools();
  // tools() for synchronous callers on the blocking pool. On a runtime worker thread, where
  // it must not wait, only the servers already running are listed.
  std::vector<SharedTool> tools_blocking();
  // Runs one tool of a server, starting the server first when it is not running. The
  // server's "result" is the output's value; every failure is a failed output.
  rt::Task<ToolOutput> call(std::string server, std::string tool, nlohmann::json arguments);

  // What the server list shows: the running status, else the last failure (a load that
  // failed, or the process that ended with its standard-error tail) until the server loads
  // again; none when the server was never used. Never waits.
  std::optional<mcp::McpServerStatus> status(const std::string& name);
  // The entry changed or went: its process stops and its last failure is forgotten.
  rt::Task<void> unload(std::string name);
  // Stops every server this source started (daemon shutdown).
  rt::Task<void> stop_all();

 private:
  // The assembly itself: the tools of these servers, starting those not running.
  rt::Task<std::vector<SharedTool>> tools_of(std::vector<mcp::McpServerConfig> configs);
  // The running status of the server, loading it when it is not running; none when it
  // cannot be loaded (the failure is kept for the list).
  rt::Task<std::optional<mcp::McpServerStatus>> ensure_loaded(mcp::McpServerConfig config);
  // The client's status; an ended process is remembered as the server's last failure.
  std::optional<mcp::McpServerStatus> running_status(const std::string& name);
  void remember_failure(const std::string& name, mcp::McpServerStatus failure);
  std::optional<std::string> last_failure(const std::string& name) const;

  std::shared_ptr<mcp::McpServerRegistry> registry_;
  std::shared_ptr<mcp::McpClient> client_;
  // One load at a time, so two callers needing the same server do not start it twice.
  rt::Mutex load_lock_;
  mutable std::mutex mutex_;
  std::map<std::string, mcp::McpServerStatus> failures_;
  std::set<std::string> started_;
};

}  // namespace vq::tool
