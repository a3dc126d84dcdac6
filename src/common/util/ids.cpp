#include "common/util/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/error.hpp"

namespace vq {
namespace {

// The kernel's generator: OpenSSL's, called now and then from many threads, pays for per-thread
// state, locks and a cipher set-up on each call (about 0.3 ms of CPU for a turn's ids).
void fill_random(void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("INTERNAL", "random source failed");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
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
  fill_random(out.data(), n);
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
