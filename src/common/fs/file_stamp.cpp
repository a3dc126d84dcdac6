#include "common/fs/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace vq {

FileStamp file_stamp(const std::filesystem::path& path) noexcept {
  struct stat st {};
  FileStamp out;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.regular = S_ISREG(st.st_mode);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

bool settled(const FileStamp& stamp) noexcept {
  if (!stamp.exists) return true;
  constexpr std::int64_t kMargin = 2'000'000'000;  // far above any file system's time step
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now - std::max(stamp.mtime_ns, stamp.ctime_ns) > kMargin;
}

}  // namespace vq
