#pragma once
// Running one program as a child process and collecting what it prints. The program is
// executed directly (no shell), in a process group of its own, with exactly the environment
// given; its standard input receives the given bytes and is then closed, and its standard
// output and error are read to their ends, each kept up to a cap. Abandoning the wait (a
// time limit, a dropped call) kills the whole group and reaps the child, so no orphan or
// zombie is left behind.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/runtime/runtime.hpp"

namespace vq::process {

struct ChildCommand {
  // A path (holding "/") run as it is, or a name looked up in the PATH of `environment`.
  std::string program;
  std::vector<std::string> args;
  // The child's complete environment as NAME=value entries.
  std::vector<std::string> environment;
  // The child's working directory; empty: the daemon's.
  std::filesystem::path working_dir;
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

// The child could not be started; code() is the system error (e.g. no such file).
class SpawnError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Starts the child and waits for it to exit while feeding its input and reading both
// outputs to their ends. Throws SpawnError when the child cannot be started and
// std::system_error when reading its output fails.
rt::Task<ChildResult> run_child(ChildCommand command);

// The daemon's own environment, by name.
std::map<std::string, std::string> current_environment();
// NAME=value entries of a map.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env);

}  // namespace vq::process
