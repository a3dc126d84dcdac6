#pragma once
// Whole-file reads with plain POSIX calls: no stream state, EINTR retried, errors as codes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vq {

// The file's bytes, or none with `ec` set. Reading stops once more than `limit` bytes are
// read, so a caller can refuse an oversized file without holding all of it.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                     bool follow_links = true);

// Reads the file in blocks of at most `block` bytes, handing each to `take` (one buffer, reused),
// until the end or until `take` returns false; false with `ec` set when the file cannot be read.
bool read_file_blocks(const std::filesystem::path& path, std::error_code& ec, std::size_t block,
                      const std::function<bool(std::string_view)>& take, bool follow_links = true);

}  // namespace vq
