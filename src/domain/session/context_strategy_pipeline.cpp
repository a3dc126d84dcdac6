#include "domain/session/context_strategy_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/util/unicode.hpp"
#include "domain/session/context_strategy.hpp"
#include "domain/session/context_strategy_record.hpp"

namespace vq {

using nlohmann::json;

namespace {

enum SchemeIndex : std::size_t { kShake = 0, kSoft = 1, kSemantic = 2, kHandoff = 3, kSnap = 4 };

CompactionSchemeParams default_params(std::size_t index) {
  switch (index) {
    case kShake: return ShakeParams{};
    case kSoft: return SoftCompactParams{};
    case kSemantic: return SemanticCompactParams{};
    case kHandoff: return HandoffParams{};
    default: return SnapCompactParams{};
  }
}

// The element read strictly as the scheme's record; the record's defaults when it does not fit.
CompactionSchemeParams read_params(std::size_t index, const json& element) {
  strategy_record::StrictReader r(element);
  switch (index) {
    case kShake: {
      ShakeParams p;
      r.whole("protectedToolOutputTokens", p.protected_tool_output_tokens);
      r.whole("minShakeItemTokens", p.min_shake_item_tokens);
      r.whole("minShakeNetGainTokens", p.min_shake_net_gain_tokens);
      r.flag("salienceShakeEnabled", p.salience_shake_enabled);
      r.flag("skeletonShakeEnabled", p.skeleton_shake_enabled);
      r.whole("salienceHeadLines", p.salience_head_lines);
      r.whole("salienceTailLines", p.salience_tail_lines);
      return r.ok() ? p : ShakeParams{};
    }
    case kSoft: {
      SoftCompactParams p;
      r.flag("supersedeReads", p.supersede_reads);
      r.flag("foldDeadEnds", p.fold_dead_ends);
      r.flag("pruneOldThoughts", p.prune_old_thoughts);
      return r.ok() ? p : SoftCompactParams{};
    }
    case kSemantic: {
      SemanticCompactParams p;
      r.whole("maxPinnedTokens", p.max_pinned_tokens);
      r.real("pinBudgetRatio", p.pin_budget_ratio);
      r.real("pinThreshold", p.pin_threshold);
      r.real("foldThreshold", p.fold_threshold);
      r.real("weightError", p.weight_error);
      r.real("weightPath", p.weight_path);
      r.real("weightSymbol", p.weight_symbol);
      r.real("weightBm25", p.weight_bm25);
      r.real("weightRecency", p.weight_recency);
      r.real("weightDecision", p.weight_decision);
      r.flag("headroomBackfillEnabled", p.headroom_backfill_enabled);
      return r.ok() ? p : SemanticCompactParams{};
    }
    case kHandoff: {
      HandoffParams p;
      if (const json* policy = r.find("summaryModelPolicy")) {
        if (*policy == "same_then_fast")
          p.summary_model_policy = SummaryModelPolicy::same_then_fast;
        else if (*policy == "fast_then_same")
          p.summary_model_policy = SummaryModelPolicy::fast_then_same;
        else
          r.fail();
      }
      r.whole("reinjectMaxRecentFiles", p.reinject_max_recent_files);
      r.whole("handoffMaxTokens", p.handoff_max_tokens);
      return r.ok() ? p : HandoffParams{};
    }
    default: {
      SnapCompactParams p;
      r.whole("maxUserGoalQuotes", p.max_user_goal_quotes);
      r.whole("maxFileLedgerEntries", p.max_file_ledger_entries);
      return r.ok() ? p : SnapCompactParams{};
    }
  }
}

void clamp_float(double& value, double fallback, double lo, double hi) {
  if (!std::isfinite(value))
    value = fallback;
  else
    value = std::min(std::max(value, lo), hi);
}

void clamp_params(CompactionSchemeParams& params) {
  constexpr double kInf = HUGE_VAL;
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        const T defaults{};
        if constexpr (std::is_same_v<T, ShakeParams>) {
          p.min_shake_item_tokens = std::max<std::uint32_t>(p.min_shake_item_tokens, 1);
          p.salience_head_lines = std::min<std::uint32_t>(p.salience_head_lines, 200);
          p.salience_tail_lines = std::min<std::uint32_t>(p.salience_tail_lines, 200);
        } else if constexpr (std::is_same_v<T, SemanticCompactParams>) {
          clamp_float(p.pin_budget_ratio, defaults.pin_budget_ratio, 0.05, 0.8);
          clamp_float(p.pin_threshold, defaults.pin_threshold, 0, kInf);
          clamp_float(p.fold_threshold, defaults.fold_threshold, 0, kInf);
          clamp_float(p.weight_error, defaults.weight_error, 0, kInf);
          clamp_float(p.weight_path, defaults.weight_path, 0, kInf);
          clamp_float(p.weight_symbol, defaults.weight_symbol, 0, kInf);
          clamp_float(p.weight_bm25, defaults.weight_bm25, 0, kInf);
          clamp_float(p.weight_recency, defaults.weight_recency, 0, kInf);
          clamp_float(p.weight_decision, defaults.weight_decision, -kInf, kInf);
        } else if constexpr (std::is_same_v<T, HandoffParams>) {
          p.reinject_max_recent_files = std::min<std::uint32_t>(p.reinject_max_recent_files, 64);
          p.handoff_max_tokens = std::min<std::uint32_t>(std::max<std::uint32_t>(p.handoff_max_tokens, 512), 16384);
        } else if constexpr (std::is_same_v<T, SnapCompactParams>) {
          p.max_user_goal_quotes = std::min<std::uint32_t>(std::max<std::uint32_t>(p.max_user_goal_quotes, 1), 64);
          p.max_file_ledger_entries =
              std::min<std::uint32_t>(std::max<std::uint32_t>(p.max_file_ledger_entries, 1), 200);
        }
      },
      params);
}

template <typename T>
T params_of(const ContextStrategy& strategy, std::string_view id) {
  if (const auto* entry = find_scheme_entry(strategy.pipeline, id))
    if (const auto* p = std::get_if<T>(&entry->params)) return *p;
  return T{};
}

}  // namespace

std::optional<std::size_t> scheme_index(std::string_view scheme_id) {
  for (std::size_t i = 0; i < std::size(kCompactionSchemeIds); ++i)
    if (kCompactionSchemeIds[i] == scheme_id) return i;
  return std::nullopt;
}

std::optional<CompactionSchemeEntry> default_scheme_entry(std::string_view scheme_id, std::uint32_t priority) {
  auto index = scheme_index(scheme_id);
  if (!index) return std::nullopt;
  return CompactionSchemeEntry{std::string(scheme_id), true, priority, default_params(*index)};
}

std::vector<CompactionSchemeEntry> default_compaction_pipeline() {
  std::vector<CompactionSchemeEntry> out;
  for (std::size_t i = 0; i < std::size(kCompactionSchemeIds); ++i)
    out.push_back(*default_scheme_entry(kCompactionSchemeIds[i], static_cast<std::uint32_t>(i + 1)));
  return out;
}

const CompactionSchemeEntry* find_scheme_entry(const std::vector<CompactionSchemeEntry>& pipeline,
                                               std::string_view scheme_id) {
  for (const auto& entry : pipeline)
    if (entry.scheme_id == scheme_id) return &entry;
  return nullptr;
}

std::vector<CompactionSchemeEntry> read_compaction_pipeline(const json* member) {
  std::vector<CompactionSchemeEntry> out;
  if (!member || !member->is_array()) {
    out = default_compaction_pipeline();
  } else {
    // "compact" is an older switch for both folding schemes, "handoff" and "snap-compact".
    std::optional<bool> compact_enabled;
    for (const auto& element : *member) {
      if (!element.is_object()) continue;
      auto sid = element.find("schemeId");
      if (sid == element.end() || !sid->is_string()) continue;
      const std::string id(vq::trim(sid->get_ref<const std::string&>()));
      if (id.empty()) continue;
      auto enabled_it = element.find("enabled");
      const bool enabled = enabled_it != element.end() && enabled_it->is_boolean() ? enabled_it->get<bool>() : true;
      if (id == "compact") {
        compact_enabled = enabled;
        continue;
      }
      if (find_scheme_entry(out, id)) continue;
      auto index = scheme_index(id);
      if (!index) continue;
      auto priority_it = element.find("priority");
      const auto priority = static_cast<std::uint32_t>(
          read_bounded_number(priority_it == element.end() ? nullptr : &*priority_it, *index + 1, 0, 10000));
      out.push_back({id, enabled, priority, read_params(*index, element)});
    }
    for (std::size_t i = 0; i < std::size(kCompactionSchemeIds); ++i) {
      if (find_scheme_entry(out, kCompactionSchemeIds[i])) continue;
      auto entry = *default_scheme_entry(kCompactionSchemeIds[i], static_cast<std::uint32_t>(i + 1));
      if (compact_enabled && (i == kHandoff || i == kSnap)) entry.enabled = *compact_enabled;
      out.push_back(std::move(entry));
    }
  }
  for (auto& entry : out) clamp_params(entry.params);
  std::stable_sort(out.begin(), out.end(), [](const CompactionSchemeEntry& a, const CompactionSchemeEntry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return *scheme_index(a.scheme_id) < *scheme_index(b.scheme_id);
  });
  return out;
}

ShakeParams shake_params(const ContextStrategy& strategy) { return params_of<ShakeParams>(strategy, "shake"); }
SoftCompactParams soft_compact_params(const ContextStrategy& strategy) {
  return params_of<SoftCompactParams>(strategy, "soft-compact");
}
SemanticCompactParams semantic_compact_params(const ContextStrategy& strategy) {
  return params_of<SemanticCompactParams>(strategy, "semantic-compact");
}
HandoffParams handoff_params(const ContextStrategy& strategy) { return params_of<HandoffParams>(strategy, "handoff"); }
SnapCompactParams snap_compact_params(const ContextStrategy& strategy) {
  return params_of<SnapCompactParams>(strategy, "snap-compact");
}

}  // namespace vq
