#pragma once
// The confinement of a shell command on Linux. The rules, later rule winning: the whole file
// system readable; writable only /dev's null, zero and tty, /dev/fd, /tmp and the mounts; the
// data directory not writable; the primary and extra writable mounts writable even inside it;
// extra read-only mounts read-only even inside a writable one; deny_read paths neither
// readable nor writable. bubblewrap lays these out as bind mounts in that order (a later
// mount hides an earlier one), in fresh user, PID and IPC namespaces with every capability
// dropped, so the command can neither remount nor see or signal the daemon's processes.
// The network stays, but not the daemon's own listeners: a sandboxed command line is started
// through `run_fenced` (port_fence.hpp); on a kernel that cannot fence ports the command gets a
// network namespace of its own, without any network. Without a working bubblewrap no command
// runs ("Shell sandbox unavailable: ...").
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq::process {

// The sandbox roots of one command; paths are canonical.
struct WorkspaceMounts {
  std::optional<std::string> primary_rw;
  std::vector<std::string> extra_rw;
  std::vector<std::string> extra_ro;
  std::vector<std::string> deny_read;
  std::string data_dir;
  friend bool operator==(const WorkspaceMounts&, const WorkspaceMounts&) = default;
};

// Compact JSON {"primary_rw","extra_rw","extra_ro","deny_read","data_dir"}.
std::string encode_workspace_mounts(const WorkspaceMounts& mounts);
// The object form or the five-element array in that order; every key required. Throws
// std::runtime_error with the reason.
WorkspaceMounts parse_workspace_mounts(std::string_view json_text);

inline constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";

struct SandboxOptions {
  std::string bubblewrap = kBubblewrapPath;
  // A pseudo-terminal session keeps its controlling terminal; otherwise the command gets a
  // session of its own (no way to push input into a terminal of the daemon).
  bool keep_terminal = false;
};

struct SandboxedCommand {
  std::string program;
  std::vector<std::string> args;
};

// None when the sandbox works here, else "Shell sandbox unavailable: <reason>". Checked once
// per bubblewrap path by running `true` in it under the port fence (a kernel that forbids
// user namespaces, or has no Landlock TCP rules, fails).
std::optional<std::string> sandbox_unavailable_reason(const std::string& bubblewrap = kBubblewrapPath);

// The command line that runs `program` with `args` inside the sandbox of `mounts`, or the
// error text (unavailable sandbox, unusable path). Start it through `run_fenced`.
std::variant<SandboxedCommand, std::string> sandboxed_command(const WorkspaceMounts& mounts, std::string program,
                                                              std::vector<std::string> args,
                                                              const SandboxOptions& options = {});

// Names that never reach a shell command: the daemon's credentials and the mounts variable.
bool is_withheld_variable(std::string_view name);
// `env` without the withheld names.
std::map<std::string, std::string> shell_environment(std::map<std::string, std::string> env);

}  // namespace vq::process
