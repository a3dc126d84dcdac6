#include "common/runtime/keyed_mutex.hpp"

namespace vq::rt {

std::shared_ptr<Mutex> KeyedMutexes::mutex_for(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = mutexes_[key];
  if (!slot) slot = std::make_shared<Mutex>();
  return slot;
}

Task<MutexGuard> KeyedMutexes::lock(std::string key) {
  // The entry is never removed, but the frame keeps its own reference anyway.
  std::shared_ptr<Mutex> mutex = mutex_for(key);
  co_return co_await mutex->lock();
}

}  // namespace vq::rt
