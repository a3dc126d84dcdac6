#pragma once
// Random identifiers: version-4 UUIDs and the prefixed / shortened forms built from them.
#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

// `n` bytes from the operating system's cryptographic random source (getrandom).
std::string random_bytes(std::size_t n);
// A random version-4 UUID, hyphenated lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
// A random version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();
// `prefix` followed by 32 lower-case hex digits of a fresh UUID ("mem_", "mbr_", ...).
std::string prefixed_id(std::string_view prefix);
// The first `n` (at most 32) lower-case hex digits of a fresh UUID; used as "q_" + short_hex(12).
std::string short_hex(std::size_t n);

}  // namespace vq
