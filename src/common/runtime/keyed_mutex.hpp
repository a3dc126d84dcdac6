#pragma once
// One async mutex per key, created on first use and kept for the life of the map: serialises
// work on one key (a provider, a session) without holding anything across keys.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/runtime/sync.hpp"

namespace vq::rt {

class KeyedMutexes {
 public:
  // Waits for the key's mutex; the guard unlocks it when dropped.
  Task<MutexGuard> lock(std::string key);

 private:
  std::shared_ptr<Mutex> mutex_for(const std::string& key);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Mutex>> mutexes_;
};

}  // namespace vq::rt
