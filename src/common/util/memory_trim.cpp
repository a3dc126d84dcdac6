#include "common/util/memory_trim.hpp"

#include "common/runtime/runtime.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vq {

namespace {

constexpr std::chrono::seconds kQuietBeforeTrim{1};

std::atomic<std::uint64_t> trim_requests{0};
std::atomic<bool> trim_waiting{false};
std::atomic<std::size_t> moved_since_ask{0};

std::mutex releases_mu;
std::vector<void (*)() noexcept>& releases() {
  static auto* list = new std::vector<void (*)() noexcept>();  // never destroyed: asked at exit too
  return *list;
}

rt::Task<void> trim_once_quiet() {
  for (;;) {
    const std::uint64_t seen = trim_requests.load();
    co_await rt::sleep(kQuietBeforeTrim);
    if (trim_requests.load() == seen) break;
  }
  // A request from now on waits for a trim of its own; one that came since the last look is
  // served by this one.
  trim_waiting = false;
  // The workers' own caches of freed memory (several hundred chunks each after a burst, one on
  // nearly every page they touched) go back to their arenas as the workers are replaced.
  co_await rt::Runtime::current().renew_workers();
  auto trim = [] { release_freed_memory(); };
  co_await rt::spawn_blocking(std::move(trim));
}

}  // namespace

void release_freed_memory() noexcept {
  std::vector<void (*)() noexcept> asked;
  {
    std::lock_guard lk(releases_mu);
    asked = releases();
  }
  for (auto* release : asked) release();
  ::malloc_trim(0);
}

void add_memory_release(void (*release)() noexcept) {
  std::lock_guard lk(releases_mu);
  releases().push_back(release);
}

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
