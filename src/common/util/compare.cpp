#include "common/util/compare.hpp"

#include <openssl/crypto.h>

namespace vq {

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    // Still touch the expected value so a length mismatch costs about as much as a content one.
    (void)CRYPTO_memcmp(b.data(), b.data(), b.size());
    return false;
  }
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vq
