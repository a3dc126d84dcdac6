#include "domain/model/model_names.hpp"

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq {

std::string match_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    if (!step.valid) continue;  // U+FFFD is neither alphabetic nor numeric
    const char32_t c = step.scalar;
    if (c < 0x80) {
      const char a = static_cast<char>(c);
      if ((a >= '0' && a <= '9') || (a >= 'a' && a <= 'z')) key.push_back(a);
      else if (a >= 'A' && a <= 'Z') key.push_back(static_cast<char>(a - 'A' + 'a'));
      continue;
    }
    if (c < 0xAA) continue;
    if (is_alphabetic(c) || (c >= 0xB2 && is_alphanumeric(c))) append_utf8(key, c);
  }
  return key;
}

bool capability_filter_matches(std::string_view filter, std::string_view entry) noexcept {
  return filter.empty() || filter == "*" || ascii_iequals(filter, entry);
}

}  // namespace vq
