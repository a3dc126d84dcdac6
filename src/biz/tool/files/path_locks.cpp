#include "biz/tool/files/path_locks.hpp"

#include <map>
#include <mutex>

namespace vq::tool::files {

namespace {

// Pruning scans the whole map, so it only runs once the map has grown past this.
constexpr std::size_t kPruneAbove = 1024;

struct Registry {
  std::mutex mu;
  std::map<std::filesystem::path, std::weak_ptr<rt::Mutex>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<rt::Mutex> mutex_for(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.entries.size() > kPruneAbove) std::erase_if(r.entries, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<rt::Mutex>& entry = r.entries[path];
  if (auto existing = entry.lock()) return existing;
  auto created = std::make_shared<rt::Mutex>();
  entry = created;
  return created;
}

}  // namespace

rt::Task<PathLocks> lock_paths(std::set<std::filesystem::path> paths) {
  PathLocks locks;
  for (const std::filesystem::path& path : paths) {
    std::shared_ptr<rt::Mutex> mutex = mutex_for(path);
    rt::MutexGuard guard = co_await mutex->lock();
    locks.held.push_back({std::move(mutex), std::move(guard)});
  }
  co_return locks;
}

std::size_t path_lock_registry_size() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

}  // namespace vq::tool::files
