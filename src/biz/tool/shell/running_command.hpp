#pragma once
// One shell command run over pipes in a process group of its own: two readers keep at most
// 51,200 bytes of each stream and drain the rest, so the child never stalls and memory stays
// bounded whatever it writes; the wait for its exit can be bounded; the group can be killed.
// Dropping the last reference kills and reaps a child that was not seen to exit.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/process/child_process.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::tool::shell {

inline constexpr std::size_t kCaptureLimit = 51200;
inline constexpr std::string_view kTruncationNote = "\n[Truncated: output exceeded 50 KB limit.]";

struct OutputCapture {
  std::mutex mu;
  std::string bytes;
  bool truncated = false;
  std::size_t seen = 0;  // bytes read, kept or not
};

// The bytes as text (invalid sequences replaced); a truncated capture is cut on a character
// boundary so that, with the note appended, it stays within 51,200 bytes.
std::string capture_to_text(std::string_view bytes, bool truncated);

class RunningCommand : public std::enable_shared_from_this<RunningCommand> {
 public:
  // Starts the (sandboxed) command under the port fence. Throws process::SpawnError, or
  // std::runtime_error with the reason the fence is unavailable. Call on a runtime thread
  // (the readers start there).
  static std::shared_ptr<RunningCommand> start(process::SpawnRequest request);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  int pid() const noexcept { return pid_; }
  // The group id when it may be signalled: its own, at least 2, not the daemon's.
  std::optional<int> signalable_group() const noexcept { return group_; }

  // True once the child exited within `limit` (it is then reaped).
  rt::Task<bool> wait_exit(std::chrono::milliseconds limit);
  bool exited();
  // The exit status, -1 when a signal ended it; none while running.
  std::optional<int> exit_code();
  // SIGKILL to the group (when signalable).
  void kill_group() noexcept;
  void signal_group(int sig) noexcept;
  // SIGKILL to the child itself, then reap it.
  void kill_and_reap() noexcept;
  // Waits up to `limit` for both readers to reach the end, then stops them.
  rt::Task<void> finish_readers(std::chrono::milliseconds limit);

  std::string stdout_text() const;
  std::string stderr_text() const;
  bool truncated() const;
  std::size_t captured_bytes() const;

 private:
  RunningCommand() = default;
  int pid_ = -1;
  std::optional<int> group_;
  process::Fd pidfd_;
  mutable std::mutex child_mu_;
  std::unique_ptr<process::ChildProcess> child_;
  std::shared_ptr<OutputCapture> out_ = std::make_shared<OutputCapture>();
  std::shared_ptr<OutputCapture> err_ = std::make_shared<OutputCapture>();
  rt::JoinHandle<void> out_reader_, err_reader_;
};

}  // namespace vq::tool::shell
