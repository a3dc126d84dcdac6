#pragma once
// Whole-file reads with plain POSIX calls: no stream state, EINTR retried, errors as codes. Files
// are opened by the one opener of regular_file.hpp: a FIFO, socket, device or folder is refused
// at once with an error that says what it is, never waited on.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs/regular_file.hpp"

namespace vq {

// The file's bytes, or none with `ec` set. Both the bound and the link rule are the caller's to
// state, so no whole read is without one: a file of more than `limit` bytes fails with
// std::errc::file_too_large, read no further than the bound (kWholeReadBound where the caller
// has none of its own), and `links` says whether a link on the path is followed (refuse_last
// refuses a link as the last component, refuse_any a link anywhere: ELOOP).
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit,
                                     Links links);

// The bound of a whole read of a settings, state or registry file, an extension manifest, a
// team.json or an agent.json: files of a few KiB that the daemon or a user writes. Records and
// lists read whole (task records, proposal lists, media inputs, documents) have kWholeReadBound.
inline constexpr std::size_t kConfigReadBound = std::size_t{16} << 20;

// Reads the file in blocks of at most `block` bytes, handing each to `take` (one buffer, reused),
// until the end or until `take` returns false; false with `ec` set when the file cannot be read.
bool read_file_blocks(const std::filesystem::path& path, std::error_code& ec, std::size_t block,
                      const std::function<bool(std::string_view)>& take, bool follow_links = true);

// The same from an open descriptor, from its current position.
bool read_fd_blocks(int fd, std::error_code& ec, std::size_t block, const std::function<bool(std::string_view)>& take);

}  // namespace vq
