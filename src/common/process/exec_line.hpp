#pragma once
// What exec is handed: the program's path, its argument vector and its environment, all C
// strings. A NUL inside one of these texts would cut it where the kernel reads it, so the
// program would run something other than the text that was checked ("ps\0" passes a guard that
// refuses "ps"; "cmd\0 && exit 7" runs "cmd" and reports its success). Every spawn in the daemon
// takes its texts from an ExecLine, which refuses such a text with EINVAL before anything runs.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vq::process {

// The child could not be started; code() is the system error (e.g. no such file).
class SpawnError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Throws SpawnError(EINVAL) when `text` holds a NUL.
void require_exec_text(std::string_view text);

class ExecLine {
 public:
  // `path` is what exec opens, `argv` the whole vector (its first entry the program's name),
  // `environment` NAME=value entries; `working_dir` (empty: none) is checked the same way.
  // Throws SpawnError(EINVAL) when any of them holds a NUL.
  ExecLine(std::string path, std::vector<std::string> argv, std::vector<std::string> environment,
           std::string working_dir = {});
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  const char* path() const noexcept { return path_.c_str(); }
  char* const* argv() const noexcept { return argv_ptrs_.data(); }
  char* const* envp() const noexcept { return env_ptrs_.data(); }
  // None (nullptr) when no working directory was given.
  const char* working_dir() const noexcept { return working_dir_.empty() ? nullptr : working_dir_.c_str(); }

 private:
  std::string path_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::string working_dir_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
};

// The daemon's own environment as NAME=value entries (for a spawn that passes it on unchanged).
std::vector<std::string> own_environment_entries();

}  // namespace vq::process
