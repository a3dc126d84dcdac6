#pragma once
// The words of a text: the non-empty runs between Unicode White_Space (like Rust's
// str::split_whitespace), so an ideographic or no-break space separates words too.
#include <string_view>
#include <vector>

#include "common/util/unicode.hpp"

namespace vq {

inline std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = decode_utf8_at(s, i);
    if (st.valid && is_white_space(st.scalar)) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += st.length;
      start = i;
    } else {
      i += st.valid ? st.length : 1;
    }
  }
  if (i > start) words.push_back(s.substr(start, i - start));
  return words;
}

}  // namespace vq
