#include "common/util/ids.hpp"

#include <openssl/rand.h>

#include <array>

#include "common/error.hpp"

namespace vq {
namespace {

std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) fail("INTERNAL", "random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

void append_hex(std::string& out, const std::array<unsigned char, 16>& b, bool hyphens) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    fail("INTERNAL", "random source failed");
  return out;
}

std::string uuid_v4() {
  std::string out;
  out.reserve(36);
  append_hex(out, uuid_bytes(), true);
  return out;
}

std::string uuid_v4_simple() {
  std::string out;
  out.reserve(32);
  append_hex(out, uuid_bytes(), false);
  return out;
}

std::string prefixed_id(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 32);
  out += prefix;
  append_hex(out, uuid_bytes(), false);
  return out;
}

std::string short_hex(std::size_t n) {
  std::string out = uuid_v4_simple();
  if (n < out.size()) out.resize(n);
  return out;
}

}  // namespace vq
