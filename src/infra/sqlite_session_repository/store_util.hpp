#pragma once
// Small helpers shared by the session store's modules.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::session {

// Without surrounding (Unicode) white space.
std::string_view trim_space(std::string_view text) noexcept;
// Current system time in Unix milliseconds.
std::int64_t now_unix_ms() noexcept;
// `prefix` followed by the first 16 lower-case hex digits of a fresh random version 4 UUID.
std::string new_short_id(std::string_view prefix);

}  // namespace vq::session
