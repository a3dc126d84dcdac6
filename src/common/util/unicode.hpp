#pragma once
// Unicode text helpers over UTF-8 strings (character properties and case from ICU).
#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

// One step of UTF-8 decoding at a byte position. When `valid` is false, `length` bytes form one
// maximal ill-formed subsequence that lossy decoding replaces with a single U+FFFD.
struct Utf8Step {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
// Decodes the scalar starting at `pos` (< s.size()).
Utf8Step decode_utf8_at(std::string_view s, std::size_t pos) noexcept;
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;
// is_valid_utf8 over text that comes in pieces (a file read block by block): a sequence cut at
// the end of one piece is checked with the start of the next.
class Utf8Check {
 public:
  void feed(std::string_view piece);
  // True when everything fed is well-formed UTF-8 (nothing left cut off at its end).
  bool valid() const noexcept { return valid_ && carry_.empty(); }

 private:
  std::string carry_;  // the start of a sequence the last piece cut off
  bool valid_ = true;
};
// Replaces each maximal ill-formed subsequence with U+FFFD (the rule of Rust's from_utf8_lossy).
std::string utf8_lossy(std::string_view bytes);

// Unicode scalar properties: Alphabetic; Alphabetic or numeric (Nd, Nl, No); White_Space.
bool is_alphabetic(char32_t c) noexcept;
bool is_alphanumeric(char32_t c) noexcept;
bool is_white_space(char32_t c) noexcept;
// The Unicode Uppercase property: "ℂ" and "𝐀" are, the title-case "ǅ" is not.
bool is_uppercase(char32_t c) noexcept;

// Full lower-casing with the language-neutral mappings ("İ" -> "i̇", final sigma -> "ς").
// Ill-formed input bytes become U+FFFD.
std::string to_lower(std::string_view s);

// Removes leading and/or trailing Unicode White_Space (like Rust's str::trim family).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Number of Unicode scalars in well-formed UTF-8 (Rust's chars().count()).
std::size_t char_count(std::string_view s) noexcept;
// The longest prefix of `s` holding at most `max_chars` scalars (never splits a scalar).
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept;
// The longest prefix of `s` at most `max_bytes` long that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept;
// The number of leading characters (not bytes) `a` and `b` have in common.
std::size_t shared_prefix_chars(std::string_view a, std::string_view b) noexcept;

}  // namespace vq
