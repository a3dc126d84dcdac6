#pragma once
// Children that lead a process group of their own (command-backed tools) must not outlive the
// daemon. The leader gets SIGKILL when the daemon dies (PR_SET_PDEATHSIG; it fires when the
// thread that started it ends, so start leaders on runtime worker threads, which live as long
// as the daemon). What the leader started is in its group: every group is recorded on disk
// while it runs, and the next start kills the groups a killed daemon left behind.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/process/exec_line.hpp"

namespace vq::process {

struct LeaderSpawn {
  const ExecLine& line;      // the resolved program, its arguments, environment and working directory
  int stdin_fd = -1;         // become the child's 0, 1 and 2
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Forks a child that leads a new process group, dies with the daemon and runs the program
// with no blocked signal, SIGPIPE at its default and nothing but the three descriptors.
// Returns its pid, or -errno when it could not be started (the exec's own failure included).
pid_t start_group_leader(const LeaderSpawn& spawn) noexcept;

// Sends `sig` (one that ends processes) to the group `leader` leads, so that nothing the leader
// started outlives it: a child of the leader in a pid namespace of its own (a sandbox) gets
// SIGKILL, whatever moment of its start it is at.
void signal_process_group(pid_t leader, int sig) noexcept;

// Where the running groups are recorded; unset (the default): nothing is recorded.
void set_process_group_record_dir(std::filesystem::path dir);
void record_process_group(pid_t pgid) noexcept;
void forget_process_group(pid_t pgid) noexcept;
// Kills every recorded group whose leader is still the process that was recorded (same
// start time), then forgets all records. Returns the number of groups killed.
std::size_t sweep_recorded_process_groups(const std::filesystem::path& dir) noexcept;

}  // namespace vq::process
