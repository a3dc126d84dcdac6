#pragma once
// Comparison of secrets without an early exit that would leak where they differ.
#include <string_view>

namespace vq {

// True when `a` and `b` are byte-equal; the time taken depends on the lengths only (CRYPTO_memcmp).
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace vq
