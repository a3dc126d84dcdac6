#pragma once
// What the calling thread is to the runtime (defined with the runtime).

namespace vq::rt {

// True on a runtime worker thread, where blocking (block_on) would stall the runtime.
bool on_worker_thread() noexcept;

// True on a blocking-pool thread once the task awaiting the job it runs (spawn_blocking) has been
// cancelled: the job's outcome will be dropped, so long work that can stop early (a network
// transfer) asks this and stops. False on any other thread.
bool blocking_job_cancelled() noexcept;

}  // namespace vq::rt
