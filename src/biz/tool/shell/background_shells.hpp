#pragma once
// Shell commands still running when their call's wait ended: kept by task id in one
// process-wide registry, watched until they end or their budget runs out, polled and signalled
// through later calls of the shell tool. They are children of the daemon: at shutdown every
// tracked group is killed and reaped (the interactive terminal sessions' groups with them).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "biz/tool/shell/running_command.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::tasks {
class TaskStore;
}

namespace vq::tool::shell {

struct BackgroundShellStatus {
  std::string task_id, command, cwd, stdout_text, stderr_text;
  bool truncated = false, running = false, timed_out = false;
  std::optional<int> exit_code;
  std::optional<std::string> error_message;
};

struct BackgroundShellState {
  bool running = true;
  bool timed_out = false;
  std::optional<int> exit_code;
  std::optional<std::string> error_message;
  // Set by the daemon's shutdown, which killed the command.
  bool killed_at_shutdown = false;
};

class BackgroundShell {
 public:
  // `records`: the task store of a call with a task context, which keeps the shell's record;
  // none without one.
  BackgroundShell(std::string task_id, std::string command, std::string cwd, std::shared_ptr<RunningCommand> child,
                  std::shared_ptr<tasks::TaskStore> records)
      : task_id_(std::move(task_id)), command_(std::move(command)), cwd_(std::move(cwd)), child_(std::move(child)),
        records_(std::move(records)) {}
  const std::string& task_id() const { return task_id_; }
  const std::string& command() const { return command_; }
  const std::string& cwd() const { return cwd_; }
  const std::shared_ptr<RunningCommand>& child() const { return child_; }
  bool has_task_context() const { return records_ != nullptr; }
  const std::shared_ptr<tasks::TaskStore>& records() const { return records_; }
  BackgroundShellStatus status() const;
  bool running() const;
  void update(const std::function<void(BackgroundShellState&)>& fn);

 private:
  std::string task_id_, command_, cwd_;
  std::shared_ptr<RunningCommand> child_;
  std::shared_ptr<tasks::TaskStore> records_;
  mutable std::mutex mu_;  // "background shell state"
  BackgroundShellState state_;
};

std::shared_ptr<BackgroundShell> lookup_background_shell(const std::string& task_id);
// Inserts (replacing an entry with the same id); at 64 entries the finished ones go first.
void insert_background_shell(std::shared_ptr<BackgroundShell> shell);
void remove_background_shell(const std::string& task_id);

// "running", "completed" or "failed".
std::string background_shell_status_code(const BackgroundShellStatus& s);
nlohmann::json background_shell_status_json(const BackgroundShellStatus& s);
ToolOutput background_shell_result(const BackgroundShellStatus& s, std::uint64_t waited_ms);
// The failure message of a failed shell: its own error message, else the exit code's.
std::string background_shell_failure_text(const BackgroundShellStatus& s);

// Starts watching a handed-over command for at most `budget`.
void monitor_background_shell(std::shared_ptr<BackgroundShell> shell, std::chrono::milliseconds budget,
                              std::uint64_t limit_ms);
// Ok, or "[NOT_FOUND] …" / "[INVALID_ARGUMENT] unsupported signal: …".
std::optional<std::string> signal_background_shell(const std::string& task_id, const std::string& name);
// The end condition "completed" or "output"; none when the id is unknown.
rt::Task<std::optional<BackgroundShellStatus>> wait_background_shell(std::string task_id, std::string end_condition,
                                                                     std::uint64_t yield_ms);

// A process group the daemon must not leave behind (background shells, terminal sessions).
struct TrackedChild {
  int pid = -1;
  std::optional<int> process_group;
};
// Kills every tracked group (SIGTERM, 50 ms, SIGKILL), reaps the children and marks their
// states. Runs once; a second call does nothing. Returns how many children it ended.
std::size_t kill_tracked_children();

}  // namespace vq::tool::shell
