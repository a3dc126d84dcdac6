#pragma once
// Soft compaction: a model-free clean-up of the older context in three passes: reads that a
// later write or complete read of the same file made stale are marked superseded, failed tool
// results that a later successful retry made moot are folded, and old assistant messages lose
// their thought blocks and replay state. Messages are rewritten in place, never removed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/compaction/context_model.hpp"
#include "domain/session/context_strategy_pipeline.hpp"

namespace vq::compaction {

// The number of changes.
std::uint32_t soft_compact_messages(std::vector<FlatMessage>& messages, const SoftCompactParams& params,
                                    std::size_t protected_tail_start);

bool is_dead_end_output(std::string_view text);

}  // namespace vq::compaction
