#pragma once
// The one way a path that someone outside the process named (a model, a user, a plugin, a
// project's files) is opened: only a regular file is opened. A FIFO, a socket, a device or a
// folder is refused at once, never waited on, with an error that says what it is ("a FIFO, not
// a regular file"), so no thread, lock or pool slot can be held by a reader that never comes.
// Plain POSIX style: a descriptor, or -1 with the error set.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace vq {

// How symbolic links on the path are treated.
enum class Links {
  follow,       // followed, as an ordinary open does
  refuse_last,  // the last component may not be a link (ELOOP)
  refuse_any,   // no component may be a link (ELOOP): open_without_links.hpp
};

// The stated bound of a whole read of a file someone else named, where the caller has none of
// its own: past it the read fails with std::errc::file_too_large instead of filling memory.
inline constexpr std::size_t kWholeReadBound = std::size_t{64} << 20;

// Errors of a path that is there but is not a regular file. A folder is told by the system's
// own EISDIR (generic category), as a read of one always was; every other kind by this category,
// whose message names it: "a FIFO, not a regular file", "a socket, not a regular file",
// "a character device, not a regular file", "a block device, not a regular file".
const std::error_category& file_kind_category() noexcept;

// The error for a file of type `mode` (st_mode): none for a regular file.
std::error_code not_regular_file_error(std::uint32_t mode);

// True for an error that says the path is there but is not a regular file (a folder included).
bool is_not_regular_file_error(const std::error_code& ec) noexcept;

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY/O_RDWR with O_CREAT and `mode`; O_CLOEXEC and
// O_NOCTTY always added) only when it is a regular file. Never blocks: the open itself is
// non-blocking (a FIFO opened for reading answers at once; one opened for writing fails with
// ENXIO when no one reads, and that is told as the FIFO it is), the kind is checked on the open
// descriptor, and O_NONBLOCK is cleared again before the descriptor is handed back.
int open_regular_file(const std::filesystem::path& path, int flags, std::error_code& ec, Links links = Links::follow,
                      unsigned mode = 0666);

// What `path` is, as the opener would answer, without opening it: none for a regular file,
// ENOENT when nothing is there, EISDIR or the kind error otherwise.
std::error_code regular_file_status(const std::filesystem::path& path, Links links = Links::follow);

}  // namespace vq
