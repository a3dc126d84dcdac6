#pragma once
// Orderly shutdown: the termination signals and the bounded stop of background tasks.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/runtime/runtime.hpp"

namespace vq::app {

// Listeners for SIGTERM and then SIGINT, installed on construction (on the current runtime);
// throws when one cannot be installed. Signals that arrive before wait() are kept.
class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  struct Impl;

 private:
  friend rt::Task<int> wait_for_shutdown_signal(std::shared_ptr<ShutdownSignals> signals);
  std::shared_ptr<Impl> impl_;
};

// Completes with the number of the first signal that arrives.
rt::Task<int> wait_for_shutdown_signal(std::shared_ptr<ShutdownSignals> signals);

// Ends the process (status 0, after the log and standard output are flushed) once `budget` has
// passed, unless the process ended first: armed when an orderly stop begins, so that nothing
// (a blocking job stuck in a system call, a task that ignores its abort, a wait on either) can
// keep the daemon alive past the stop's promised bounds. Armed once; later calls do nothing.
// `end` replaces the ending for tests.
void arm_shutdown_watchdog(std::chrono::steady_clock::duration budget, std::function<void()> end = {});

// One deadline (now + grace) for all tasks, in order: each is awaited while time remains, then
// aborted. A task that ended with a fault is logged "background task panicked".
rt::Task<void> shutdown_background_tasks(std::vector<rt::JoinHandle<void>> tasks,
                                         std::chrono::steady_clock::duration grace);

}  // namespace vq::app
