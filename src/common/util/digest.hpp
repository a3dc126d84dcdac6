#pragma once
// Message digests as lower-case hexadecimal text (OpenSSL EVP).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// 40 lower-case hex digits of the SHA-1 of `data`.
std::string sha1_hex(std::string_view data);
// 64 lower-case hex digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// 32 lower-case hex digits of the MD5 of `data`.
std::string md5_hex(std::string_view data);
// An incremental SHA-256, for data read piece by piece (a file too large to hold).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // 64 lower-case hex digits; ends the digest

 private:
  void* ctx_;
};

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// One step of the MD5 compression function: folds one 64-byte block into `state`
// (A, B, C, D as little-endian words), exactly as the standard digest does per block.
void md5_block(std::array<std::uint32_t, 4>& state, const std::array<std::uint8_t, 64>& block) noexcept;

}  // namespace vq
