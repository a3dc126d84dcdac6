#pragma once
// Ids, times and digests of the memory store.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::agent_memory {
// "mem_" followed by 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_memory_id();
std::int64_t now_unix_ms();
std::string sha256_hex(std::string_view data);
}  // namespace vq::agent_memory
