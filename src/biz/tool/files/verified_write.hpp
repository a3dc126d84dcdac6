#pragma once
// The one writer behind every change a file tool makes: the bytes go to a temporary sibling of
// the target, are flushed, renamed over the target and read back, so that a tool reports
// "verified on disk" only for bytes that are really there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The temporary sibling a write of `target` uses: "<name>.tmp.<pid>.<nanos>.<counter>".
std::filesystem::path verified_temp_path(const std::filesystem::path& target);

}  // namespace vq::tool::files
