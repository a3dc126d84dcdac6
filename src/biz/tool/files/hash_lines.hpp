#pragma once
// The hash line form of text files: each line shown as "<n>#<hash>| <text>", where the hash is
// the first 3 lower-case hex digits of the SHA-256 of the line's text without its terminator.
// The reader shows lines this way and the patcher addresses them by the anchor "<n>#<hash>".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vq::tool::files {

// The text split after every "\n", each line keeping its terminator; a final piece without
// "\n" is a line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);
// A line without its "\n" or "\r\n".
std::string_view line_text(std::string_view line);
// The 3-character hash of a line's text (terminator already removed).
std::string line_hash(std::string_view text);
// "<number>#<hash>| <text>" for a 1-based line number and a line (terminator removed here).
std::string hash_line(std::size_t number, std::string_view line);

}  // namespace vq::tool::files
