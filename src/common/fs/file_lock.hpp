#pragma once
// The process-wide lock of one file that several services read, change and write back (the
// feedback lists, a team's team.json): every read-change-write of such a file holds it, so no
// writer replaces the file with a copy made before another writer's change. Keyed by the
// file's path with its folders resolved, so two spellings of one file share the lock; an entry
// lives only while the lock is held or waited for. Blocking: take it on a blocking thread.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace vq {

class FileLock {
 public:
  // Waits until no other holder of the same file's lock is left.
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Whether two paths name one lock (the lock is not reentrant: a holder of one does not take the
// other).
bool same_file_lock(const std::filesystem::path& a, const std::filesystem::path& b);

// Files whose lock is held or waited for now (for tests).
std::size_t file_lock_count();

}  // namespace vq
