#pragma once
// Child processes of the MCP client: started without a shell, spoken to over non-blocking
// pipes, always reaped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/child_process.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::mcp::detail {

using process::ChildProcess;
using process::Fd;
using process::SpawnedChild;

// Starts `command` found on PATH (no shell) with `args`, the daemon's environment less the
// variables withheld from every child (the API token among them) plus `env` (overriding
// same-named variables), the daemon's working directory and three pipes, as the
// leader of a process group of its own that dies with the daemon. No other descriptor of the
// daemon is inherited. Throws std::system_error when it cannot start.
SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

// Waits until `fd` can be read (or written); false when `deadline` came first.
rt::Task<bool> wait_fd(int fd, bool for_write, std::optional<std::chrono::steady_clock::time_point> deadline);

// Reads chunks of at most 1024 bytes until end of input or a read error, handing each to
// `sink`; owns `fd` and closes it at the end.
rt::Task<void> drain_pipe(Fd fd, std::function<void(std::string_view)> sink);

}  // namespace vq::mcp::detail
