#pragma once
// The daemon's own storage clean-up: every six hours, never at start-up, for as long as the
// process lives. A tick missed while the machine slept runs once on waking; the next one
// follows a full interval later.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/runtime/runtime.hpp"

namespace vq::daemon {

// What one run reports.
struct SystemGcSummary {
  std::size_t agents = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t pruned_events = 0;
  std::uint64_t pruned_schedule_runs = 0;
};

struct PeriodicCleanupOptions {
  std::int64_t interval_ms = 21'600'000;
  // The wall clock in Unix milliseconds; it keeps counting while the machine sleeps, unlike
  // the runtime's timers, so the loop waits in slices and looks at it after each.
  std::function<std::int64_t()> wall_clock;
  std::chrono::steady_clock::duration slice = std::chrono::seconds(60);
  // One clean-up at the given time, on the blocking pool; a vq::Error is the run's failure.
  std::function<SystemGcSummary(std::int64_t now_unix_ms)> run;
};

// The clean-up of the resolved data directory, dry run off.
SystemGcSummary run_system_gc(std::int64_t now_unix_ms);
// Six hours, the system clock and run_system_gc.
PeriodicCleanupOptions default_periodic_cleanup_options();

// Spawns the loop with the default options once per process; later calls, and calls without a
// runtime, do nothing. True when this call spawned it.
bool spawn_periodic_system_cleanup();

// The loop; returns only when cancelled. Each outcome is logged: "periodic system gc completed",
// "periodic system gc failed" or "periodic system gc task failed".
rt::Task<void> run_periodic_system_cleanup(PeriodicCleanupOptions options);

}  // namespace vq::daemon
