#pragma once
// One process-wide registry of asynchronous per-path locks: every change of the same resolved
// file is serialised across the process, different files proceed in parallel. Entries are
// weak, so a path's mutex disappears once no call holds or waits for it.
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/runtime/sync.hpp"

namespace vq::tool::files {

// Holds the locks of a call's paths; releases them when dropped.
class PathLocks {
 public:
  struct Held {
    std::shared_ptr<rt::Mutex> mutex;  // keeps the registry entry alive while held
    rt::MutexGuard guard;
  };
  std::vector<Held> held;
};

// Waits for the lock of each path in sorted order, so calls touching overlapping sets of files
// cannot block each other forever. The registry mutex is never held while waiting.
rt::Task<PathLocks> lock_paths(std::set<std::filesystem::path> paths);

// Entries currently in the registry (dead ones included until the next pruning).
std::size_t path_lock_registry_size();

}  // namespace vq::tool::files
