#pragma once
// Text helpers private to the agent modules.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::agent_detail {

// Trims Unicode white space at both ends (ASCII white space and the common Unicode spaces).
std::string_view trim(std::string_view s) noexcept;
// Full Unicode lower-casing of UTF-8 text.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view s) noexcept;
// The first `n` scalar values of UTF-8 text.
std::string_view first_scalars(std::string_view s, std::size_t n) noexcept;
// Decodes the next scalar value at `pos` (advancing it); U+FFFD for a broken sequence.
char32_t next_scalar(std::string_view s, std::size_t& pos) noexcept;

}  // namespace vq::agent_detail
