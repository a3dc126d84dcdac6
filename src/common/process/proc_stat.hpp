#pragma once
// Reading a process's /proc/<pid>/stat line.

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::process {

// The bound of a whole read of a process's /proc file (its stat or status) or of a small record
// the daemon keeps of one (a group's start time, a child's identity): a few KiB at most.
inline constexpr std::size_t kProcFileBound = std::size_t{64} << 10;

// The line's fields from the third (the state) on, as one text; "" when the process is gone or
// the line cannot be read. `which` is a pid in decimal or "self". The command name before them
// may hold blanks and parentheses, so it ends at the line's last ')'.
std::string proc_stat_after_name(std::string_view which);

}  // namespace vq::process
