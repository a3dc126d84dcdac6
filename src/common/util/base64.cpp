#include "common/util/base64.hpp"

#include <array>
#include <cstdint>

namespace vq {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

bool is_url(Base64 v) { return v == Base64::url_safe || v == Base64::url_safe_no_pad; }
bool is_padded(Base64 v) { return v == Base64::standard || v == Base64::url_safe; }

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 variant) {
  const char* alpha = is_url(variant) ? kUrl : kStd;
  const bool pad = is_padded(variant);
  const std::size_t full = bytes.size() / 3, rest = bytes.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (std::size_t i = 0; i < full; ++i, in += 3, o += 4) {
    const std::uint32_t n = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
    o[0] = alpha[n >> 18 & 63];
    o[1] = alpha[n >> 12 & 63];
    o[2] = alpha[n >> 6 & 63];
    o[3] = alpha[n & 63];
  }
  if (rest > 0) {
    const std::uint32_t n = std::uint32_t(in[0]) << 16 | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
    o[0] = alpha[n >> 18 & 63];
    o[1] = alpha[n >> 12 & 63];
    if (rest == 2) o[2] = alpha[n >> 6 & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  const auto& rev = is_url(variant) ? kUrlRev : kStdRev;
  std::string_view body = text;
  if (is_padded(variant)) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
    // Padding only where the final quantum is short: "xx==" or "xxx=".
    if (pads > 0 && (body.size() % 4) != 4 - pads) return std::nullopt;
  }
  if (body.size() % 4 == 1) return std::nullopt;

  std::string out(body.size() / 4 * 3 + (body.size() % 4 == 0 ? 0 : body.size() % 4 - 1), '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    const std::int8_t v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;  // also refuses any '=' left inside the body
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits (2 or 4) must be zero, otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vq
