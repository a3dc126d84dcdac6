#pragma once
// Handing freed memory back to the system. glibc keeps what large work freed in its arenas
// (one per thread that allocated), so a daemon left idle would otherwise stay at the peak of
// its busiest moment.
#include <atomic>
#include <cstddef>

namespace vq {

// Work that moved at least this many bytes is worth a trim when it is done.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// Returns the free memory of every allocator arena to the system, after the caches that asked
// for it (add_memory_release) let go of what they keep only to be quicker. It walks the arenas
// (about a millisecond on a fragmented heap): call it after large work, off latency-critical
// paths.
void release_freed_memory() noexcept;

// Adds `release` to what release_freed_memory() runs first: a cache's way of letting go of
// memory it can have again on demand. It may run on a runtime worker (a trim after a large
// request body does): keep it short; it must not throw.
void add_memory_release(void (*release)() noexcept);

// release_freed_memory() once a burst of work is over: on a thread for blocking work, a second
// after the last of calls that come close together, so that the many pieces of work of one
// burst (connections that close together, say) cost one trim, after the runtime's workers were
// replaced by new threads (rt::Runtime::renew_workers). Call it on a runtime thread.
void release_freed_memory_soon();

// release_freed_memory_soon() once the pieces of work reported here have moved kTrimAfterBytes
// together since the last ask: many small turns in a row free as much as one large one.
void release_freed_memory_after(std::size_t moved);

// Counts pieces of work in progress (a server's connections, say) and asks for a trim
// (release_freed_memory_soon) as one ends after `burst` or more were in progress at once since
// the last ask: each piece may be small, but a burst of them spreads over every thread's arena.
// Thread-safe; approximate under races, which only moves a trim by one ending.
class TrimAfterBurst {
 public:
  explicit TrimAfterBurst(std::size_t burst) noexcept : burst_(burst) {}
  void started() noexcept;
  void ended() noexcept;

 private:
  std::size_t burst_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> peak_{0};  // most in progress at once since the last ask
};

}  // namespace vq
