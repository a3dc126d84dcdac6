#pragma once
// The ordered pipeline of compaction schemes of a context strategy: which schemes the
// compaction service may run, in which order, and each scheme's parameters.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq {

// Built-in scheme ids in built-in order; the position is the scheme index.
inline constexpr std::string_view kCompactionSchemeIds[] = {"shake", "soft-compact", "semantic-compact", "handoff",
                                                            "snap-compact"};

struct ShakeParams {
  std::uint32_t protected_tool_output_tokens = 40000;
  std::uint32_t min_shake_item_tokens = 64;  // at least 1
  std::uint32_t min_shake_net_gain_tokens = 16000;
  bool salience_shake_enabled = true;
  bool skeleton_shake_enabled = true;
  std::uint32_t salience_head_lines = 8;   // at most 200
  std::uint32_t salience_tail_lines = 12;  // at most 200
  bool operator==(const ShakeParams&) const = default;
};

struct SoftCompactParams {
  bool supersede_reads = true;
  bool fold_dead_ends = true;
  bool prune_old_thoughts = true;
  bool operator==(const SoftCompactParams&) const = default;
};

struct SemanticCompactParams {
  std::uint32_t max_pinned_tokens = 12000;
  double pin_budget_ratio = 0.25;  // 0.05 to 0.8
  double pin_threshold = 2.5;      // the thresholds and weights below: at least 0
  double fold_threshold = 0.8;
  double weight_error = 3.0;
  double weight_path = 1.5;
  double weight_symbol = 1.2;
  double weight_bm25 = 0.8;
  double weight_recency = 0.6;
  double weight_decision = 2.0;  // unbounded
  bool headroom_backfill_enabled = true;
  bool operator==(const SemanticCompactParams&) const = default;
};

enum class SummaryModelPolicy { same_then_fast, fast_then_same };

struct HandoffParams {
  SummaryModelPolicy summary_model_policy = SummaryModelPolicy::same_then_fast;
  std::uint32_t reinject_max_recent_files = 8;  // at most 64
  std::uint32_t handoff_max_tokens = 4096;      // 512 to 16384
  bool operator==(const HandoffParams&) const = default;
};

struct SnapCompactParams {
  std::uint32_t max_user_goal_quotes = 8;     // 0 becomes 1; at most 64
  std::uint32_t max_file_ledger_entries = 20;  // 0 becomes 1; at most 200
  bool operator==(const SnapCompactParams&) const = default;
};

using CompactionSchemeParams =
    std::variant<ShakeParams, SoftCompactParams, SemanticCompactParams, HandoffParams, SnapCompactParams>;

struct CompactionSchemeEntry {
  std::string scheme_id;
  bool enabled = true;
  std::uint32_t priority = 0;  // 0 to 10000; lower runs first
  CompactionSchemeParams params;
  bool operator==(const CompactionSchemeEntry&) const = default;
};

struct ContextStrategy;

// Position of a built-in scheme id, or none.
std::optional<std::size_t> scheme_index(std::string_view scheme_id);
// The entry of a built-in scheme with default parameters, enabled; none for other ids.
std::optional<CompactionSchemeEntry> default_scheme_entry(std::string_view scheme_id, std::uint32_t priority);
// The five built-in schemes in built-in order with priorities 1 to 5.
std::vector<CompactionSchemeEntry> default_compaction_pipeline();
// The first entry whose id equals `scheme_id` exactly, or null.
const CompactionSchemeEntry* find_scheme_entry(const std::vector<CompactionSchemeEntry>& pipeline,
                                               std::string_view scheme_id);

// Reads the "pipeline" member (absent, null or not an array gives the defaults): unknown
// and repeated ids are skipped, missing built-in schemes are appended, parameters are
// clamped and the entries sorted by priority, then by scheme index. Never fails.
std::vector<CompactionSchemeEntry> read_compaction_pipeline(const nlohmann::json* member);

// The parameters of one scheme from the strategy's pipeline, its defaults when absent.
ShakeParams shake_params(const ContextStrategy& strategy);
SoftCompactParams soft_compact_params(const ContextStrategy& strategy);
SemanticCompactParams semantic_compact_params(const ContextStrategy& strategy);
HandoffParams handoff_params(const ContextStrategy& strategy);
SnapCompactParams snap_compact_params(const ContextStrategy& strategy);

}  // namespace vq
