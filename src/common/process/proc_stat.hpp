#pragma once
// Reading a process's /proc/<pid>/stat line.

#include <string>
#include <string_view>

namespace vq::process {

// The line's fields from the third (the state) on, as one text; "" when the process is gone or
// the line cannot be read. `which` is a pid in decimal or "self". The command name before them
// may hold blanks and parentheses, so it ends at the line's last ')'.
std::string proc_stat_after_name(std::string_view which);

}  // namespace vq::process
