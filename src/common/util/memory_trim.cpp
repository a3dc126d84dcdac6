#include "common/util/memory_trim.hpp"

#include "common/runtime/runtime.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vq {

namespace {

constexpr std::chrono::seconds kQuietBeforeTrim{1};

std::atomic<std::uint64_t> trim_requests{0};
std::atomic<bool> trim_waiting{false};
std::atomic<std::size_t> moved_since_ask{0};

rt::Task<void> trim_once_quiet() {
  for (;;) {
    const std::uint64_t seen = trim_requests.load();
    co_await rt::sleep(kQuietBeforeTrim);
    if (trim_requests.load() == seen) break;
  }
  // A request from now on waits for a trim of its own; one that came since the last look is
  // served by this one.
  trim_waiting = false;
  auto trim = [] { release_freed_memory(); };
  co_await rt::spawn_blocking(std::move(trim));
}

}  // namespace

void release_freed_memory() noexcept { ::malloc_trim(0); }

void release_freed_memory_soon() {
  ++trim_requests;
  if (trim_waiting.exchange(true)) return;
  rt::spawn(trim_once_quiet());
}

void release_freed_memory_after(std::size_t moved) {
  if (moved_since_ask.fetch_add(moved) + moved < kTrimAfterBytes) return;
  moved_since_ask = 0;
  release_freed_memory_soon();
}

void TrimAfterBurst::started() noexcept {
  const std::size_t now = live_.fetch_add(1) + 1;
  std::size_t peak = peak_.load();
  while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void TrimAfterBurst::ended() noexcept {
  const std::size_t left = live_.fetch_sub(1) - 1;
  if (peak_.load() < burst_) return;
  // What is still in progress counts towards the next burst.
  peak_.store(left);
  try {
    release_freed_memory_soon();
  } catch (...) {
    // No runtime is left to run the trim (work torn down at exit): nothing to give back for.
  }
}

}  // namespace vq
