#pragma once
// Handing freed memory back to the system. glibc keeps what large work freed in its arenas
// (one per thread that allocated), so a daemon left idle would otherwise stay at the peak of
// its busiest moment.
#include <cstddef>

namespace vq {

// Work that moved at least this many bytes is worth a trim when it is done.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// Returns the free memory of every allocator arena to the system. It walks the arenas (about
// a millisecond on a fragmented heap): call it after large work, off latency-critical paths.
void release_freed_memory() noexcept;

// release_freed_memory() once a burst of work is over: on a thread for blocking work, a second
// after the last of calls that come close together, so that the many pieces of work of one
// burst (connections that close together, say) cost one trim. Call it on a runtime thread.
void release_freed_memory_soon();

}  // namespace vq
