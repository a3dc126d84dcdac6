#pragma once
// Content-Type values: their "; key=value" parameters, and the text of bytes sent in the
// charset one declares.
#include <optional>
#include <string>
#include <string_view>

namespace vq {

// The value of `key` (ASCII case ignored) among the "; key=value" parameters of a header value,
// unquoted (only an escaped quote is unescaped: browsers send file names with their backslashes
// as they are); none without it.
std::optional<std::string> header_param(std::string_view value, std::string_view key);

// What to do with bytes that are not valid in the charset: refuse them, or read each as U+FFFD.
enum class InvalidBytes { refuse, replace };

struct CharsetText {
  enum class Failure { unknown_charset, invalid_bytes };
  std::string text;  // UTF-8
  std::optional<Failure> failure;
};

// Bytes written in `charset` as UTF-8 ("utf-8" or "utf8", any case, is checked, not converted).
// Only a charset label (letters, digits, "-_.:", at most 40) reaches the converter.
CharsetText charset_to_utf8(std::string_view bytes, std::string_view charset, InvalidBytes invalid);

// A body read as text the way an HTTP client reads one: in the charset of its content type,
// UTF-8 when it declares none or one that is unknown; what is not valid there reads as U+FFFD.
std::string body_text(std::string_view bytes, std::string_view content_type);

}  // namespace vq
