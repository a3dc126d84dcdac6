#pragma once
// Taking a secret back out of the process's environment once it has been read. Clearing a
// variable only drops it from `environ`: /proc/<pid>/environ shows the block the process was
// started with, which stays readable by every process of the same user. This overwrites the
// values in that block as well.
#include <initializer_list>
#include <string_view>

namespace vq::process {

// Zeroes the value bytes of every `name`=value entry in the environment block the process
// started with, and unsets each name. Call while the process is single-threaded (unsetenv is
// not thread-safe). Returns how many values were overwritten in the block.
int scrub_environment_values(std::initializer_list<std::string_view> names);

}  // namespace vq::process
