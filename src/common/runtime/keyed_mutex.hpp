#pragma once
// One async mutex per key, created on first use: serialises work on one key (a provider, a
// session) without holding anything across keys. The keys come from callers, so a key's mutex
// goes once nobody holds or waits for it: whenever the map has doubled since it was last swept,
// the idle ones are dropped, which keeps it within twice the keys in use (and at least 64).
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
  // How many keys have a mutex now.
  std::size_t size();

 private:
  std::shared_ptr<Mutex> mutex_for(const std::string& key);

  static constexpr std::size_t kFirstSweep = 64;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Mutex>> mutexes_;
  std::size_t sweep_at_ = kFirstSweep;
};

}  // namespace vq::rt
