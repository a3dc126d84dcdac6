#pragma once
// An unnamed temporary file for content too large to hold in memory (an upload read before its
// destination is known). It has no name in any folder, so nothing is left behind whatever
// happens to the process; its space is freed when it is dropped. Blocking.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vq {

class SpoolFile {
 public:
  // Opens it on the file system of `dir`. Throws std::system_error.
  explicit SpoolFile(const std::filesystem::path& dir);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Appends. Throws std::system_error.
  void write(std::string_view bytes);
  std::uint64_t size() const noexcept { return size_; }
  // Copies the whole content to the open file `fd` (at its current position). Returns the
  // error of the first failing read or write, or no error.
  std::error_code copy_to(int fd) const noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace vq
