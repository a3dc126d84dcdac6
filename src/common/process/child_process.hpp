#pragma once
// Child processes of the daemon: programs executed directly (no shell, argv as given) with
// exactly the environment given, over three pipes, nothing else of the daemon inherited,
// and always reaped, so no orphan or zombie is left behind.
//
// Two levels: spawn_child starts a child and hands back its pipes for a conversation (the
// MCP client); run_child runs a program once to its end, feeding its input and collecting
// its outputs (command-backed extension tools).
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/process/exec_line.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::process {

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
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct SpawnRequest {
  // A path (holding "/") run as it is, or a name looked up in the PATH of `environment`.
  std::string program;
  std::vector<std::string> args;
  // The child's complete environment as NAME=value entries.
  std::vector<std::string> environment;
  // The child's working directory; empty: the daemon's.
  std::filesystem::path working_dir;
  // A process group of its own, so that a kill also reaches whatever the child started; the
  // leader dies with the daemon and the group is recorded (group_leader.hpp).
  bool own_process_group = false;
};

struct SpawnedChild {
  int pid = -1;
  Fd stdin_fd;   // the daemon's write end, non-blocking
  Fd stdout_fd;  // read end, non-blocking
  Fd stderr_fd;  // read end, non-blocking
};

// Starts the child with no blocked signal and SIGPIPE at its default. Throws SpawnError, with
// EINVAL when the program, an argument, an environment entry or the working directory holds a NUL.
SpawnedChild spawn_child(const SpawnRequest& request);

// A started child. Dropping one that was never seen to exit kills it (its whole group when
// it leads one) and reaps it before returning.
class ChildProcess {
 public:
  explicit ChildProcess(int pid, bool process_group = false) noexcept : pid_(pid), group_(process_group) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const noexcept { return pid_; }
  // Checks without waiting; true once the child has exited and been reaped (a failing
  // check counts as exited: the child is no longer ours to signal).
  bool try_wait() noexcept;
  // SIGKILL, unless the child was already reaped (its id may belong to another process).
  // A group leader that has not been reaped keeps its group id, so the group is killed too.
  void kill() noexcept;
  // The raw wait status, once reaped.
  std::optional<int> exit_status() const noexcept { return status_; }
  // The exit code, or none when a signal ended the child or it is not reaped yet.
  std::optional<int> exit_code() const noexcept;

 private:
  int pid_;
  bool group_;
  bool reaped_ = false;
  std::optional<int> status_;
};

struct ChildCommand {
  SpawnRequest spawn;
  // Written to the child's standard input, which is closed afterwards (a child that stops
  // reading early is not an error).
  std::string input;
  // Bytes kept of each output stream; the rest is read and dropped so the child never stalls.
  std::size_t output_limit = 8 * 1024 * 1024;
};

struct ChildResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit code, or none when a signal ended the child.
  std::optional<int> exit_code;
};

// Starts the child in a process group of its own and waits for it to exit while feeding
// its input and reading both outputs to their ends. Abandoning the wait (a time limit, a
// dropped call) kills the group and reaps the child. Throws SpawnError when the child
// cannot be started and std::system_error when reading its output fails.
rt::Task<ChildResult> run_child(ChildCommand command);

// The daemon's own environment, by name.
std::map<std::string, std::string> current_environment();
// NAME=value entries of a map.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env);

}  // namespace vq::process
