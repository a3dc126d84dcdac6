// The per-file lock: one file's holders wait for each other whatever path spells it (a linked
// folder, "..", a relative path), other files do not wait, and an entry goes once no one holds
// or waits for it.
#include "common/fs/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/scratch_dir.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, OneFileOneLockWhateverItsSpellingAndEntriesGoWhenReleased) {
  test::ScratchDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "linked");
  const std::size_t before = file_lock_count();
  EXPECT_TRUE(same_file_lock(dir / "real/list.json", dir / "linked/list.json"));
  EXPECT_FALSE(same_file_lock(dir / "real/list.json", dir / "real/other.json"));

  const fs::path spellings[] = {dir / "linked/list.json", dir / "real/sub/../list.json"};
  for (const fs::path& other : spellings) {
    SCOPED_TRACE(other.string());
    std::atomic<bool> second_held{false};
    std::future<void> second;
    {
      const FileLock first(dir / "real/list.json");
      second = std::async(std::launch::async, [&] {
        const FileLock again(other);
        second_held = true;
      });
      // Another file is not held up meanwhile.
      { const FileLock unrelated(dir / "real/other.json"); }
      EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
      EXPECT_FALSE(second_held.load());
    }
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(second_held.load());
    EXPECT_EQ(file_lock_count(), before);
  }
}

}  // namespace
}  // namespace vq
