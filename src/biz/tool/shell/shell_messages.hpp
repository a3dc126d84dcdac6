#pragma once
// The texts of shell results: failures, time-outs and the context prefix they start with.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::tool::shell {

// Seconds with one decimal ("1.0").
std::string format_seconds(std::uint64_t ms);
// The last `n` lines of `text`, joined by line feeds.
std::string last_lines(std::string_view text, std::size_t n);
// "command=<first 120 characters, line breaks as blanks, "…" when longer> cwd=<cwd>".
std::string shell_context_prefix(std::string_view command, std::string_view cwd);
std::string shell_failure_message(std::string_view command, std::string_view cwd, int code, std::string_view out,
                                  std::string_view err);
std::string shell_timeout_message(std::string_view command, std::string_view cwd, std::uint64_t duration_ms,
                                  std::string_view out, std::string_view err);

}  // namespace vq::tool::shell
