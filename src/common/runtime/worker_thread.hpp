#pragma once
// Whether the calling thread is one of the runtime's io workers (defined with the runtime).

namespace vq::rt {

// True on a runtime worker thread, where blocking (block_on) would stall the runtime.
bool on_worker_thread() noexcept;

}  // namespace vq::rt
