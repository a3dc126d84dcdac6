#pragma once
// Semantic selection: which older episodes may leave the model context and what evidence of
// them survives. Every episode before the protected tail is scored by its relevance to what
// the user works on (paths and identifiers shared with the requests and the recent messages,
// BM25 against the requests, error signals, recency); the best are pinned within a token
// budget and every other one is evicted, with a one-line receipt when its score is high
// enough. Nothing is changed: the result is a plan the caller carries out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "biz/compaction/context_model.hpp"
#include "domain/session/context_strategy_pipeline.hpp"

namespace vq::compaction {

struct EpisodeReceipt {
  std::string label;
  std::vector<std::string> file_targets;
  std::string summary;
  std::optional<std::string> task_id;
};

struct EvictionPlan {
  std::vector<std::size_t> evicted_entries;  // ascending
  std::vector<EpisodeReceipt> receipts;
  std::vector<ModelMessage> evicted_messages;
  std::uint32_t pinned_count = 0;
  bool evicts() const noexcept { return !evicted_entries.empty(); }
};

struct BackfillCandidate {
  std::vector<std::size_t> entry_indices;
  std::string label;
  // The episode's messages: [start, end) of the flat messages it was scored on.
  std::size_t start = 0;
  std::size_t end = 0;
  double score = 0;
};

// The compaction pipeline's settings: nothing pinned, a receipt for every evicted episode.
SemanticCompactParams pipeline_semantic_params();

EvictionPlan plan_semantic_evictions(const std::vector<FlatMessage>& messages, std::size_t limit,
                                     const std::vector<Episode>& episodes, const SemanticCompactParams& params,
                                     std::uint64_t pin_budget);
EvictionPlan select_semantic_evictions(const std::vector<FlatMessage>& messages, std::size_t limit,
                                       const SemanticCompactParams& params, std::uint64_t pin_budget);
std::vector<BackfillCandidate> score_backfill_episodes(const std::vector<FlatMessage>& messages,
                                                       const std::set<std::size_t>& evicted_entries,
                                                       const SemanticCompactParams& params);

std::set<std::string> path_terms(std::string_view text);
std::set<std::string> symbol_terms(std::string_view text);
std::vector<std::string> bm25_terms(std::string_view text);
std::set<std::string> identifier_words(std::string_view text);
double jaccard_similarity(const std::set<std::string>& a, const std::set<std::string>& b);
bool is_checkpoint_text(std::string_view text);

}  // namespace vq::compaction
