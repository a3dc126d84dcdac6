#include "common/fs/file_lock.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vq {

namespace fs = std::filesystem;

struct FileLock::Entry {
  std::string key;
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters, counted under the registry's lock
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FileLock::Entry>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The folders resolved (a link among them leads to the one real file), the name as given: a
// file that does not exist yet still has one key.
std::string key_of(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) absolute = file;
  fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) parent = absolute.parent_path().lexically_normal();
  return (parent / absolute.filename()).string();
}

}  // namespace

FileLock::FileLock(const fs::path& file) {
  std::string key = key_of(file);
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mu);
    std::shared_ptr<Entry>& slot = r.entries[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->key = std::move(key);
    }
    ++slot->users;
    entry_ = slot;
  }
  entry_->mutex.lock();
}

FileLock::FileLock(FileLock&& other) noexcept : entry_(std::move(other.entry_)) {}

FileLock::~FileLock() {
  if (!entry_) return;
  entry_->mutex.unlock();
  Registry& r = registry();
  const std::lock_guard guard(r.mu);
  if (--entry_->users == 0) r.entries.erase(entry_->key);
}

bool same_file_lock(const fs::path& a, const fs::path& b) { return key_of(a) == key_of(b); }

std::size_t file_lock_count() {
  Registry& r = registry();
  const std::lock_guard guard(r.mu);
  return r.entries.size();
}

}  // namespace vq
