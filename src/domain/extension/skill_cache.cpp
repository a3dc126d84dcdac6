#include "domain/extension/skill_cache.hpp"

#include <atomic>

namespace vq::extension {
namespace {
std::atomic<std::uint64_t> generation{0};
}

void invalidate_skill_caches() noexcept { generation.fetch_add(1, std::memory_order_acq_rel); }
std::uint64_t skill_cache_generation() noexcept { return generation.load(std::memory_order_acquire); }

}  // namespace vq::extension
