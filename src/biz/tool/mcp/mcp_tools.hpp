#pragma once
// The tools of the registered MCP servers as tools of a space. A server is started the first
// time something needs its tools (a turn's tool scope, a direct tool list or run, the
// capability snapshot), and started again at the next use after its process ended. A server
// that cannot be started is left out (the rest goes on without its tools) and its failure is
// shown in the server list until it loads again. A failed start is not tried again before a
// back-off (30 s, doubling with each further failure up to 5 min) has passed, so a server that
// hangs at start costs its time-out once per back-off, not once per turn; changing or removing
// its entry ends the back-off.
//
// Each tool is offered as "mcp__<server>__<tool>": letters, digits and "_" stay, "-" is
// written "--" and every other byte "-" and two lower-case hex digits, and an "_" of the
// server name that would touch the separator is escaped too, so the id holds only what model
// tool names allow and decodes back to exactly one server and tool.
#include <chrono>
#include <functional>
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

struct McpLoadBackoff {
  using Clock = std::chrono::steady_clock;
  // The wait after a first failed start; each further failure doubles it up to `longest`.
  Clock::duration first = std::chrono::seconds(30);
  Clock::duration longest = std::chrono::minutes(5);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class McpToolSource : public std::enable_shared_from_this<McpToolSource> {
 public:
  McpToolSource(std::shared_ptr<mcp::McpServerRegistry> registry, std::shared_ptr<mcp::McpClient> client,
                McpLoadBackoff backoff = {})
      : registry_(std::move(registry)), client_(std::move(client)), backoff_(std::move(backoff)) {}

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
  // The last failure of a server: what the list shows and, after a failed start, when it may
  // be started again.
  struct Failure {
    mcp::McpServerStatus status;
    std::optional<McpLoadBackoff::Clock::time_point> retry_at;
    McpLoadBackoff::Clock::duration backoff{};
  };

  // The running status of the server, loading it when it is not running; none when it
  // cannot be loaded or its last start failed within the back-off (the failure is kept for
  // the list).
  rt::Task<std::optional<mcp::McpServerStatus>> ensure_loaded(mcp::McpServerConfig config);
  // The client's status; an ended process is remembered as the server's last failure.
  std::optional<mcp::McpServerStatus> running_status(const std::string& name);
  void remember_failure(const std::string& name, mcp::McpServerStatus failure);
  void remember_failed_start(const std::string& name, std::string error);
  bool backing_off(const std::string& name) const;
  std::optional<std::string> last_failure(const std::string& name) const;
  std::shared_ptr<rt::Mutex> load_lock(const std::string& name);

  std::shared_ptr<mcp::McpServerRegistry> registry_;
  std::shared_ptr<mcp::McpClient> client_;
  McpLoadBackoff backoff_;
  mutable std::mutex mutex_;
  // One load of a server at a time, so two callers needing it do not start it twice; loads of
  // different servers do not wait for each other here.
  std::map<std::string, std::shared_ptr<rt::Mutex>> load_locks_;
  std::map<std::string, Failure> failures_;
  std::set<std::string> started_;
};

}  // namespace vq::tool
