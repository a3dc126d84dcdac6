#pragma once
// One process-wide generation number for the caches of skill listings: installing or loading
// a package bumps it, and a cache built under an older generation is rebuilt.
#include <cstdint>

namespace vq::extension {

void invalidate_skill_caches() noexcept;
std::uint64_t skill_cache_generation() noexcept;

}  // namespace vq::extension
