#pragma once
// Unsigned decimal integers written as text (query values, cursors, ids, headers, tool
// arguments): one optional leading "+", then ASCII digits and nothing else. std::from_chars
// alone refuses the "+" (and takes a "-" for signed types), so every such text is read here.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vq {

// Whether `text` is written as an unsigned decimal, whatever its size.
constexpr bool is_unsigned_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Its value, or nullopt when it is not written so or does not fit in 64 bits (callers that
// clamp tell the two apart with is_unsigned_decimal).
inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!is_unsigned_decimal(text)) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vq
