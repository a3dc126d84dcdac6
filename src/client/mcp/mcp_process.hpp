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

#include "common/runtime/runtime.hpp"

namespace vq::mcp::detail {

// An owned file descriptor (-1 when empty).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A started child. Dropping one that was never seen to exit kills it and reaps it, so the
// daemon leaves no orphan and no zombie behind.
class ChildProcess {
 public:
  explicit ChildProcess(int pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const noexcept { return pid_; }
  // Checks without waiting; true once the child has exited and been reaped (a failing
  // check counts as exited: the child is no longer ours to signal).
  bool try_wait() noexcept;
  // SIGKILL, unless the child was already reaped (its id may belong to another process).
  void kill() noexcept;
  std::optional<int> exit_status() const noexcept { return status_; }

 private:
  int pid_;
  bool reaped_ = false;
  std::optional<int> status_;
};

struct SpawnedChild {
  int pid = -1;
  Fd stdin_fd;   // the daemon's write end, non-blocking
  Fd stdout_fd;  // read end, non-blocking
  Fd stderr_fd;  // read end, non-blocking
};

// Starts `command` found on PATH (no shell) with `args`, the daemon's environment plus `env`
// (overriding same-named variables), the daemon's working directory and three pipes. No
// other descriptor of the daemon is inherited. Throws std::system_error when it cannot start.
SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

// Waits until `fd` can be read (or written); false when `deadline` came first.
rt::Task<bool> wait_fd(int fd, bool for_write, std::optional<std::chrono::steady_clock::time_point> deadline);

// Reads chunks of at most 1024 bytes until end of input or a read error, handing each to
// `sink`; owns `fd` and closes it at the end.
rt::Task<void> drain_pipe(Fd fd, std::function<void(std::string_view)> sink);

}  // namespace vq::mcp::detail
