#include "domain/agent/detail/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vq::agent_detail {

char32_t next_scalar(std::string_view s, std::size_t& pos) noexcept {
  auto b = static_cast<unsigned char>(s[pos]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  pos += len;
  return c;
}

namespace {

bool is_ws(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!is_ws(next_scalar(s, p))) break;
    start = p;
  }
  s.remove_prefix(start);
  // Walk back over whole scalars.
  while (!s.empty()) {
    std::size_t lead = s.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t p = lead;
    if (!is_ws(next_scalar(s, p))) break;
    s.remove_suffix(s.size() - lead);
  }
  return s;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size(); ++n) next_scalar(s, p);
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) noexcept {
  std::size_t p = 0;
  for (std::size_t i = 0; i < n && p < s.size(); ++i) next_scalar(s, p);
  return s.substr(0, p);
}

}  // namespace vq::agent_detail
