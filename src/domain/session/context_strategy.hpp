#pragma once
// How much of a model's context window a session may fill and how it is compacted. Read
// from the "contextStrategy" member of the model settings document; reading never fails:
// a missing, mistyped or out-of-range member falls back to its default or is clamped, so a
// damaged setting cannot stop compaction.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "domain/session/context_strategy_pipeline.hpp"

namespace vq {

class ModelSettingsRepository;

enum class WatermarkMode { percent, absolute_tokens };

struct IdleCompactConfig {
  bool enabled = true;
  WatermarkMode watermark_mode = WatermarkMode::percent;
  std::uint32_t warm_delay_seconds = 240;    // at least 5
  std::uint8_t warm_watermark_percent = 55;  // 5 to 98
  std::uint32_t warm_watermark_tokens = 96000;  // at least 500
  bool warm_allow_llm_handoff = true;
  std::uint32_t cold_delay_seconds = 900;    // at least the warm delay + 1
  std::uint8_t cold_watermark_percent = 35;  // 5 to 98
  std::uint32_t cold_watermark_tokens = 64000;  // at least 500
  bool operator==(const IdleCompactConfig&) const = default;
};

struct StorageGcConfig {
  bool enabled = true;
  std::uint32_t max_db_size_mb = 64;  // at least 1
  std::uint32_t retention_days = 30;
  std::uint32_t batch_delete_limit = 500;        // 0 becomes 1; at most 50000
  std::uint32_t incremental_vacuum_pages = 200;  // 0 becomes 1; at most 1000000
  std::uint32_t min_retain_recent_compactions = 3;
  bool operator==(const StorageGcConfig&) const = default;
};

struct ContextStrategy {
  bool enabled = true;
  WatermarkMode watermark_mode = WatermarkMode::percent;
  std::uint8_t hard_watermark_percent = 85;          // 50 to 98
  std::uint8_t target_after_compact_percent = 30;    // 15 to 75, below the hard percentage
  std::uint8_t skip_handoff_if_below_percent = 50;   // 20 to 85
  std::uint32_t hard_watermark_tokens = 160000;      // at least 1000
  std::uint32_t target_after_compact_tokens = 48000;  // at least 500, below the hard tokens
  std::uint32_t skip_handoff_if_below_tokens = 80000;  // at least 500
  std::uint32_t default_context_window_tokens = 200000;  // at least 1024
  std::uint32_t reserve_output_tokens = 8192;
  std::uint32_t safety_buffer_tokens = 4096;
  std::uint32_t protected_tail_tokens = 24000;
  std::uint64_t protected_tail_min_turns = 4;  // at most 1000
  std::uint8_t max_overflow_retries = 2;       // at most 5
  IdleCompactConfig idle_compact;
  StorageGcConfig storage_gc;
  std::vector<CompactionSchemeEntry> pipeline = default_compaction_pipeline();
  bool operator==(const ContextStrategy&) const = default;
};

// The token numbers of a strategy for one model.
struct WatermarkBudget {
  std::uint32_t budget_tokens = 0;
  std::uint32_t hard_tokens = 0;
  std::uint32_t target_tokens = 0;
  std::uint32_t skip_handoff_below_tokens = 0;
  bool operator==(const WatermarkBudget&) const = default;
};

ContextStrategy default_context_strategy();
// Any JSON value; a value that is not an object gives the defaults.
ContextStrategy read_context_strategy(const nlohmann::json& value);
// "absolute_tokens", "absolute" or "tokens" (trimmed, any ASCII case) select token
// watermarks; anything else selects percentages.
WatermarkMode parse_watermark_mode(const nlohmann::json& value);
// The strategy in the "contextStrategy" member of the settings document; the defaults when
// the document cannot be read or has no such member.
ContextStrategy load_context_strategy(ModelSettingsRepository& settings);
// `model_window`: the model's context window when known (0 counts as unknown).
WatermarkBudget compute_watermark_budget(const ContextStrategy& strategy, std::optional<std::uint32_t> model_window);

// Shared by the record readers: a member read as a bounded unsigned number. Absent or not a
// number gives `fallback`; a negative integer 0; a finite float is truncated (negative to 0,
// beyond 64 bits saturating); NaN or infinity gives `fallback`. Then clamped into [min, max].
std::uint64_t read_bounded_number(const nlohmann::json* member, std::uint64_t fallback, std::uint64_t min,
                                  std::uint64_t max);

}  // namespace vq
