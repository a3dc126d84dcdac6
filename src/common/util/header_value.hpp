#pragma once
// Header values handed to libcurl, which sends each one as given.
#include <string_view>

namespace vq {

// False for a value holding CR, LF or NUL: sent as given, it would end its header line early and
// start lines of its own (or be cut short at the NUL).
inline bool is_sendable_header_value(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace vq
