#pragma once
// Whole-file reads with plain POSIX calls: no stream state, EINTR retried, errors as codes. Files
// are opened by the one opener of regular_file.hpp: a FIFO, socket, device or folder is refused
// at once with an error that says what it is, never waited on.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vq {

enum class Links;  // regular_file.hpp

// The file's bytes, or none with `ec` set. A file of more than `limit` bytes fails with
// std::errc::file_too_large, read no further than the bound: a file someone else named gets a
// bound (kWholeReadBound where the caller has none of its own). `follow_links` false refuses a
// link as the last component (ELOOP).
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                     bool follow_links = true);
// The same with the link rule spelled out: Links::refuse_any for a path a resolver has already
// made real, where a link anywhere on it now means it was swapped since.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit,
                                     Links links);

// Reads the file in blocks of at most `block` bytes, handing each to `take` (one buffer, reused),
// until the end or until `take` returns false; false with `ec` set when the file cannot be read.
bool read_file_blocks(const std::filesystem::path& path, std::error_code& ec, std::size_t block,
                      const std::function<bool(std::string_view)>& take, bool follow_links = true);

// The same from an open descriptor, from its current position.
bool read_fd_blocks(int fd, std::error_code& ec, std::size_t block, const std::function<bool(std::string_view)>& take);

}  // namespace vq
