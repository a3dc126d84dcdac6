#pragma once
// The pieces of the patch operation that address lines: anchors, their matching and the hash
// lines shown around a target when an edit cannot be placed.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq::tool::files {

struct LineAnchor {
  std::size_t line = 0;  // 1-based
  std::string hash;      // lower case, not empty
};

// "<line>#<hash>", anything from the first "|" on ignored; or the refusing message.
std::variant<LineAnchor, std::string> parse_line_anchor(std::string_view text);
// Line `line` (1-based) of `lines` exists and its hash equals `hash` or is a prefix of it.
bool anchor_matches(const std::vector<std::string_view>& lines, std::size_t line, std::string_view hash);
// Hash lines within 5 lines of either centre (each clamped into the file), in order, once each.
std::vector<std::string> context_hash_lines(const std::vector<std::string_view>& lines, std::size_t first_centre,
                                            std::size_t second_centre);
// The first 120 characters of a text, followed by "…" when it was longer.
std::string display_truncate(std::string_view text);

}  // namespace vq::tool::files
