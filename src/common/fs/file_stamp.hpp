#pragma once
// What tells one version of a file from another without reading it. A cache keyed by it sees an
// edit in place (size, times) and a replacement by rename (device and inode).
#include <cstdint>
#include <filesystem>

namespace vq {

struct FileStamp {
  bool exists = false;
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (links followed); `exists` is false when it cannot be read.
FileStamp file_stamp(const std::filesystem::path& path) noexcept;

// True when the file last changed long enough ago that a later change cannot share its stamp:
// file times are as coarse as the kernel's clock tick, so a file rewritten in place within one
// tick at the same size would look unchanged. Only a settled stamp may key a cache.
bool settled(const FileStamp& stamp) noexcept;

}  // namespace vq
