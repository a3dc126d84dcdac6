#pragma once
#include <string>
#include <string_view>

namespace vq::agent_store {
// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
}  // namespace vq::agent_store
