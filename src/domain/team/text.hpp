#pragma once
// Small text and clock helpers used inside the team modules.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::team {

// Trims Unicode white space at both ends (ASCII blanks, NBSP, U+2000..U+200A, ...).
std::string_view trim_ws(std::string_view text) noexcept;
std::string ascii_lower(std::string_view text);
std::int64_t now_unix_ms() noexcept;

}  // namespace vq::team
