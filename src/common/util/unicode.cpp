#include "common/util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "common/error.hpp"

namespace vq {
namespace {

constexpr bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view s, std::size_t pos) noexcept {
  auto at = [&](std::size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};
  // Second-byte ranges exclude overlongs (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t width;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  const unsigned char b1 = at(pos + 1);
  if (pos + 1 >= s.size() || b1 < lo || b1 > hi) return {0xFFFD, 1, false};
  char32_t c = (b0 & (0x7F >> width)) << 6 | (b1 & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if (pos + i >= s.size() || !is_cont(at(pos + i))) return {0xFFFD, i, false};
    c = c << 6 | (at(pos + i) & 0x3F);
  }
  return {c, width, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = decode_utf8_at(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

namespace {
// The bytes at the end of `s` that start a sequence they do not finish; 0 when `s` ends on a
// whole one (or on bytes that are ill-formed whatever follows, which the check then finds).
std::size_t cut_sequence(std::string_view s) noexcept {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      const std::size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return width > k ? k : 0;
    }
  }
  return 0;
}
}  // namespace

void Utf8Check::feed(std::string_view piece) {
  if (!valid_ || piece.empty()) return;
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(piece);
    piece = joined;
  }
  const std::size_t cut = cut_sequence(piece);
  valid_ = is_valid_utf8(piece.substr(0, piece.size() - cut));
  carry_ = std::string(piece.substr(piece.size() - cut));
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the pending well-formed run, copied in one piece
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = decode_utf8_at(s, i);
    if (!st.valid) {
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + st.length;
    }
    i += st.length;
  }
  out.append(s.substr(run));
  return out;
}

bool is_alphabetic(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) noexcept {
  if (is_alphabetic(c)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_uppercase(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::vector<UChar> utf16(s.size() + 1);
  int32_t len16 = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) fail("INTERNAL", "utf-16 conversion failed");
  // Lower-casing can grow a string (U+0130 becomes two code units); retry with the size ICU asks for.
  std::vector<UChar> lower(static_cast<std::size_t>(len16) + 8);
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), len16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) fail("INTERNAL", "lower-casing failed");
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) fail("INTERNAL", "utf-8 conversion failed");
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = decode_utf8_at(s, i);
    if (!st.valid || !is_white_space(st.scalar)) break;
    i += st.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    const Utf8Step st = decode_utf8_at(s.substr(0, end), start);
    if (!st.valid || start + st.length != end || !is_white_space(st.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char ch : s) n += !is_cont(static_cast<unsigned char>(ch));
  return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_cont(static_cast<unsigned char>(s[i]))) continue;
    if (seen == max_chars) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_cont(static_cast<unsigned char>(s[cut]))) --cut;
  return s.substr(0, cut);
}

std::size_t shared_prefix_chars(std::string_view a, std::string_view b) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < a.size() && i < b.size()) {
    const auto sa = decode_utf8_at(a, i);
    const auto sb = decode_utf8_at(b, i);
    if (sa.length != sb.length || a.substr(i, sa.length) != b.substr(i, sb.length)) break;
    i += sa.length;
    ++count;
  }
  return count;
}

}  // namespace vq
