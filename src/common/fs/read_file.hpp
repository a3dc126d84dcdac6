#pragma once
// Whole-file reads with plain POSIX calls: no stream state, EINTR retried, errors as codes.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace vq {

// The file's bytes, or none with `ec` set. Reading stops once more than `limit` bytes are
// read, so a caller can refuse an oversized file without holding all of it.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                     bool follow_links = true);

}  // namespace vq
