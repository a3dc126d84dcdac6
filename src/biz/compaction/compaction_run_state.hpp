#pragma once
// What one compaction run holds until its commit (internal to the compaction service).
#include <chrono>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "biz/compaction/compaction_service.hpp"
#include "biz/compaction/semantic_compact.hpp"
#include "biz/compaction/snap_checkpoint.hpp"

namespace vq::compaction {

struct CompactionService::RunState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string system_prompt;
  std::vector<ToolDefinition> tools;
  double factor = 1.0;
  std::vector<HistoryEntry> history;
  // Entries the checkpoint replaces.
  std::set<std::size_t> evicted;
  std::optional<EvictionPlan> plan;
  std::optional<CheckpointMessages> checkpoint;
  std::string checkpoint_text;
  std::string checkpoint_scheme;
  std::vector<std::string> applied;
  std::uint32_t shaken = 0;
  std::uint32_t pinned = 0;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  // The system prompt and tools' share of every estimate, made once.
  mutable std::optional<std::uint64_t> prompt_tokens;

  // By value: a plan the caller is done with is moved in (it holds the evicted messages).
  void set_plan(EvictionPlan p) {
    evicted = std::set<std::size_t>(p.evicted_entries.begin(), p.evicted_entries.end());
    plan = std::move(p);
  }
  void set_checkpoint(const std::string& session_id, std::string_view scheme, std::string_view tag, std::string text) {
    checkpoint = make_checkpoint_messages(session_id, scheme, tag, text);
    checkpoint_text = std::move(text);
    checkpoint_scheme = std::string(scheme);
  }
  // The checkpoint pair, then every message of every entry that stays: handed over by a run
  // that is done with its history.
  std::vector<ModelMessage> take_context() {
    std::vector<ModelMessage> out;
    if (checkpoint) out = checkpoint->messages;
    for (std::size_t i = 0; i < history.size(); ++i)
      if (!evicted.count(i))
        out.insert(out.end(), std::make_move_iterator(history[i].messages.begin()),
                   std::make_move_iterator(history[i].messages.end()));
    history.clear();
    return out;
  }
  // The estimate of that context, summed where the messages are instead of over a copy.
  std::uint64_t estimate() const {
    std::uint64_t total = prompt_and_tools_tokens();
    if (checkpoint)
      for (const auto& m : checkpoint->messages) total = saturating_add(total, estimate_message_tokens(m));
    for (std::size_t i = 0; i < history.size(); ++i)
      if (!evicted.count(i))
        for (const auto& m : history[i].messages) total = saturating_add(total, estimate_message_tokens(m));
    return scale_token_count(total, factor);
  }
  // The same for the history `flat` mirrors (one flat message per message of every entry),
  // for a run that measures a change before writing it back.
  std::uint64_t estimate(const std::vector<FlatMessage>& flat) const {
    std::uint64_t total = prompt_and_tools_tokens();
    if (checkpoint)
      for (const auto& m : checkpoint->messages) total = saturating_add(total, estimate_message_tokens(m));
    for (const auto& f : flat)
      if (!evicted.count(f.entry_index)) total = saturating_add(total, estimate_message_tokens(f.message));
    return scale_token_count(total, factor);
  }
  std::uint64_t prompt_and_tools_tokens() const {
    if (!prompt_tokens) prompt_tokens = estimate_prompt_and_tools_tokens(system_prompt, tools);
    return *prompt_tokens;
  }
  std::string strategy_used() const {
    std::string out;
    for (const auto& name : applied) {
      if (!out.empty()) out += '+';
      out += name;
    }
    return out;
  }
};

}  // namespace vq::compaction
