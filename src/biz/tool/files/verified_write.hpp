#pragma once
// The one writer behind every change a file tool makes: the bytes go to a temporary sibling of
// the target, are flushed, renamed over the target and read back, so that a tool reports
// "verified on disk" only for bytes that are really there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "common/process/child_process.hpp"

namespace vq::tool::files {

// The bytes read back after a write, or the I/O error text that stopped it.
struct VerifiedWrite {
  std::optional<std::string> bytes;
  std::string error;
  explicit operator bool() const noexcept { return bytes.has_value(); }
};

inline constexpr std::string_view kReadbackMismatch =
    "disk readback verification failed: written bytes do not match content";

// Writes `bytes` over `target` (whose folder must exist). A failure before the rename leaves the
// target as it was and removes the temporary file; a failed or differing read-back is reported
// with the new bytes already in place. Blocking.
VerifiedWrite write_file_verified(const std::filesystem::path& target, std::string_view bytes);

// The old file of a batch target, kept aside on disk (not in memory) until the batch has
// succeeded or been rolled back: an open descriptor of it. A write never changes the old file
// itself (it renames a new one over the name), so the descriptor keeps its bytes whatever size
// it has. Move-only.
class FileBackup {
 public:
  explicit FileBackup(int fd) noexcept : fd_(fd) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  process::Fd fd_;
};

// The backup of what is at `target` now: none when nothing is there; the open error otherwise
// (a folder, or anything that is not a regular file, is refused without being opened for long).
std::variant<std::optional<FileBackup>, std::error_code> back_up_file(const std::filesystem::path& target);

// Puts the backup's bytes back at `target` the way write_file_verified writes (temporary
// sibling, flush, rename) and compares the result with the backup through a bounded buffer; the
// I/O error text when it fails (kReadbackMismatch when the bytes differ). Blocking.
std::optional<std::string> restore_file_verified(const std::filesystem::path& target, const FileBackup& backup);

// The temporary sibling a write of `target` uses: "<name>.tmp.<pid>.<nanos>.<counter>".
std::filesystem::path verified_temp_path(const std::filesystem::path& target);

}  // namespace vq::tool::files
