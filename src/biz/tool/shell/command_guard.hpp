#pragma once
// A fast textual check of the program a shell command starts with: commands for which a
// native tool exists (viewing, searching, listing and deleting files) and commands that reach
// into the daemon itself (its databases and processes) are refused with a message naming the
// tool to use instead. Only the first simple command of the line is examined.
#include <optional>
#include <string>
#include <string_view>

namespace vq::tool::shell {

// None when the command may run, else the refusal message.
std::optional<std::string> check_prohibited_command(std::string_view command);

// "NAME=value" with NAME an ASCII letter or "_" followed by letters, digits or "_".
bool is_env_assignment(std::string_view word);

}  // namespace vq::tool::shell
