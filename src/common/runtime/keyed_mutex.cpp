#include "common/runtime/keyed_mutex.hpp"

#include <algorithm>

namespace vq::rt {

std::shared_ptr<Mutex> KeyedMutexes::mutex_for(const std::string& key) {
  std::lock_guard lock(mu_);
  if (mutexes_.size() >= sweep_at_) {
    // Only the map refers to it (no task waits in lock()) and nobody holds it: a later lock()
    // of the key makes a new one, and nothing can tell.
    std::erase_if(mutexes_, [](const auto& entry) { return entry.second.use_count() == 1 && !entry.second->is_locked(); });
    sweep_at_ = std::max(kFirstSweep, 2 * mutexes_.size());
  }
  auto& slot = mutexes_[key];
  if (!slot) slot = std::make_shared<Mutex>();
  return slot;
}

Task<MutexGuard> KeyedMutexes::lock(std::string key) {
  // Held until the lock is taken: the sweep leaves a mutex someone waits for.
  std::shared_ptr<Mutex> mutex = mutex_for(key);
  co_return co_await mutex->lock();
}

std::size_t KeyedMutexes::size() {
  std::lock_guard lock(mu_);
  return mutexes_.size();
}

}  // namespace vq::rt
