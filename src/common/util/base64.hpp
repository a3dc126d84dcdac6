#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets, with a strict decoder.
#include <optional>
#include <string>
#include <string_view>

namespace vq {

enum class Base64 {
  standard,         // A-Z a-z 0-9 + /, padded with '='
  standard_no_pad,  // same alphabet, no '='
  url_safe,         // A-Z a-z 0-9 - _, padded with '='
  url_safe_no_pad,  // same alphabet, no '='
};

// Encodes arbitrary bytes.
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);
// Decodes strictly: characters outside the alphabet, white space, padding that the variant does
// not expect (missing, extra, misplaced or present in a no-pad variant), an impossible length and
// non-zero trailing bits in the last character are all refused with nullopt.
std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::standard);

}  // namespace vq
