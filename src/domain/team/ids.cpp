#include "domain/team/ids.hpp"

#include <random>

namespace vq::team {
namespace {

std::string uuid_hex() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const auto v = gen();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

std::string new_team_id() { return "team_" + uuid_hex(); }
std::string new_member_id() { return "mbr_" + uuid_hex(); }

}  // namespace vq::team
