#pragma once
// Supervised commands: a background shell task's command runs under a supervisor process (the
// daemon's own executable started with "--velquine-process-supervisor") that leads its own
// session, so the command survives the daemon's restarts. The supervisor starts the command in
// a process group of its own (sandboxed when mounts are given), publishes the child's identity,
// kills the whole group at the deadline or on SIGTERM and writes the exit receipt. The host
// launches supervisors and later probes, terminates and reads them from their receipts alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process/process_receipts.hpp"
#include "common/process/sandbox.hpp"

namespace vq::process {

inline constexpr const char* kProcessSupervisorSwitch = "--velquine-process-supervisor";

// Supervisor mode: the whole argument list (0: executable, 1: the switch, 2: exit receipt path,
// 3: cwd, 4: PATH, 5: deadline in Unix ms, 6: program, 7…: its arguments). Returns the exit
// code: 2 bad arguments or set-up, 127 sandbox/spawn/wait failure, 3 receipt not written,
// 124 timed out, else the command's exit status, 128 for a command ended by a signal.
int run_process_supervisor(const std::vector<std::string>& argv);

struct ProcessLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::string path_env;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  std::filesystem::path receipt_path;
  std::filesystem::path exit_receipt_path;
  std::optional<std::filesystem::path> stdin_script_path;
  std::optional<WorkspaceMounts> mounts;
  std::uint64_t deadline_unix_ms = 0;
};

enum class ProcessProbe { running, gone, unverified };

struct OutputTail {
  std::string text;
  bool truncated = false;
};

// Stateless; every operation blocks (run it on the blocking pool). Failures are thrown as
// std::runtime_error with their texts.
class SupervisedProcessHost {
 public:
  // `executable`: the daemon binary to run in supervisor mode; empty: this process's own.
  explicit SupervisedProcessHost(std::filesystem::path executable = {}) : executable_(std::move(executable)) {}

  ProcessReceipt launch(const ProcessLaunchSpec& spec) const;
  ProcessProbe probe(const ProcessReceipt& receipt) const;
  void terminate(const ProcessReceipt& receipt) const;
  std::optional<ProcessExitReceipt> read_exit_receipt(const std::filesystem::path& path) const {
    return process::read_exit_receipt(path);
  }
  std::pair<OutputTail, OutputTail> read_output_tails(const std::filesystem::path& stdout_path,
                                                      const std::filesystem::path& stderr_path) const;

 private:
  std::filesystem::path executable_;
};

// The last 51,200 bytes of a log, starting on a whole character; a missing file is empty.
OutputTail read_log_tail(const std::filesystem::path& path);

}  // namespace vq::process
