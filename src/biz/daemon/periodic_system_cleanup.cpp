#include "biz/daemon/periodic_system_cleanup.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include "biz/session_gc/data_dir_gc.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "domain/fs/layout.hpp"

namespace vq::daemon {

namespace {

constexpr std::string_view kLogTarget = "velquined_biz::daemon::periodic_cleanup";

std::atomic<bool> g_spawned{false};

// Waits until the wall clock reaches `deadline`, in slices of at most `slice`.
rt::Task<void> wait_until(std::int64_t deadline, PeriodicCleanupOptions options) {
  for (std::int64_t now = options.wall_clock(); now < deadline; now = options.wall_clock()) {
    const auto left = std::chrono::milliseconds(deadline - now);
    co_await rt::sleep(std::min<std::chrono::steady_clock::duration>(left, options.slice));
  }
}

rt::Task<void> run_once(PeriodicCleanupOptions options) {
  std::string failure;
  bool fault = false;
  try {
    auto job = [run = options.run, now = options.wall_clock()] { return run(now); };
    const SystemGcSummary summary = co_await rt::spawn_blocking(std::move(job));
    log::info(kLogTarget, "periodic system gc completed",
              {{"agents", summary.agents},
               {"freed_bytes", summary.freed_bytes},
               {"pruned_events", summary.pruned_events},
               {"pruned_schedule_runs", summary.pruned_schedule_runs}});
    co_return;
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;  // the loop itself is going away
    failure = e.what();
    fault = true;
  }
  log::warn(kLogTarget, fault ? "periodic system gc task failed" : "periodic system gc failed", {{"error", failure}});
}

}  // namespace

SystemGcSummary run_system_gc(std::int64_t now_unix_ms) {
  const auto report = session_gc::run_session_gc(layout::resolve_data_dir(), now_unix_ms, /*dry_run=*/false);
  return {report.agents.size(), report.total_bytes_freed, report.pruned_connector_events,
          report.pruned_schedule_runs};
}

PeriodicCleanupOptions default_periodic_cleanup_options() {
  PeriodicCleanupOptions options;
  options.wall_clock = [] { return unix_ms(); };
  options.run = run_system_gc;
  return options;
}

bool spawn_periodic_system_cleanup() {
  if (g_spawned.exchange(true)) return false;
  try {
    (void)rt::Runtime::current();
  } catch (const std::logic_error&) {
    return false;
  }
  rt::spawn(run_periodic_system_cleanup(default_periodic_cleanup_options()));
  return true;
}

rt::Task<void> run_periodic_system_cleanup(PeriodicCleanupOptions options) {
  // The first tick is the start itself and runs nothing.
  std::int64_t deadline = options.wall_clock() + options.interval_ms;
  for (;;) {
    co_await wait_until(deadline, options);
    // On time or late, the next tick is one interval after this one fired: missed ticks
    // are not made up.
    deadline = options.wall_clock() + options.interval_ms;
    co_await run_once(options);
  }
}

}  // namespace vq::daemon
