#pragma once
// Small text rules shared by the domain records.
#include <string>
#include <string_view>

namespace vq {

// Trims white space at both ends: the ASCII blanks and the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_ws(std::string_view s) noexcept;

// Equality ignoring the case of ASCII letters only.
bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept;

}  // namespace vq
