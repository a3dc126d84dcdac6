#pragma once
// Appending to a text that keeps growing for a long time (a streamed reply), by half rather
// than doubling: a long reply held in several places then wastes less of each.
#include <algorithm>
#include <string>
#include <string_view>

namespace vq {

inline void append_growing(std::string& text, std::string_view delta) {
  const std::size_t needed = text.size() + delta.size();
  if (needed <= text.capacity()) {
    text.append(delta);
    return;
  }
  // A fresh buffer takes the size asked for (reserve on a used one may still double it).
  std::string grown;
  grown.reserve(std::max(needed, text.size() + text.size() / 2));
  grown.append(text).append(delta);
  text.swap(grown);
}

}  // namespace vq
