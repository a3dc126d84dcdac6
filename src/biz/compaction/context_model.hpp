#pragma once
// The shapes every compaction scheme works on and the one token estimate of the system:
// a session history as entries (one per stored message, each standing for one or more model
// messages), its flattened form, episodes (a user request or a tool round with its results),
// the protected tail that no scheme touches, the watermark trigger and the calibration of the
// estimate by the prompt size a provider last reported. No tokenizer: counts are characters.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/context_strategy.hpp"
#include "domain/session/model_message.hpp"
#include "domain/session/session_records.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::compaction {

enum class TriggerKind { automatic, manual, idle_warm, idle_cold, overflow };

// Why a compaction runs. Only a manual one carries a focus text and an optional scheme name.
struct CompactionTrigger {
  TriggerKind kind = TriggerKind::automatic;
  std::string focus;
  std::optional<std::string> scheme;
};

// "auto", "manual", "idle-warm", "idle-cold", "overflow".
std::string_view trigger_name(TriggerKind kind) noexcept;

// One stored message in model form.
struct HistoryEntry {
  session::StoredSessionMessage stored;
  std::vector<ModelMessage> messages;
  // True when `messages` was made from the stored role and content (no replay messages).
  bool synthesized = false;
  bool changed = false;
  // The image note shake left for this entry.
  std::optional<std::string> annotation;
};

struct FlatMessage {
  ModelMessage message;
  std::optional<std::string> turn_id;
  std::size_t entry_index = 0;
  std::size_t index_in_entry = 0;
};

struct Episode {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::uint64_t tokens = 0;
  std::optional<std::string> turn_id;
  std::string digest;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// 0 for an empty text, else max(8, Unicode scalar values / 3).
std::uint64_t estimate_text_tokens(std::string_view text) noexcept;
// Content, 1600 per image with data, tool-call names and arguments.
std::uint64_t estimate_message_tokens(const ModelMessage& message) noexcept;
std::uint64_t estimate_context_tokens(const std::vector<HistoryEntry>& history, std::string_view system_prompt,
                                      const std::vector<ToolDefinition>& tools);
std::uint64_t estimate_flat_context_tokens(const std::vector<ModelMessage>& messages, std::string_view system_prompt,
                                           const std::vector<ToolDefinition>& tools);
// The system prompt and the tools' part of the estimates above, for a caller that makes it once.
std::uint64_t estimate_prompt_and_tools_tokens(std::string_view system_prompt, const std::vector<ToolDefinition>& tools);
// The tools' part alone (0 for none, or for a list that cannot be written), for a caller that
// keeps it for tools that do not change; added to estimate_text_tokens of the prompt it is the
// sum above.
std::uint64_t estimate_tools_tokens(const std::vector<ToolDefinition>& tools);
std::uint64_t estimate_flat_context_tokens(const std::vector<ModelMessage>& messages,
                                           std::uint64_t prompt_and_tools_tokens);

// reported / estimate within [1, 3] when a reported count above the estimate is known, else 1.
double calibration_factor(std::uint64_t estimate, std::optional<std::uint64_t> reported) noexcept;
// `count` × `factor` rounded half away from zero; unchanged for a factor of 1.
std::uint64_t scale_token_count(std::uint64_t count, double factor) noexcept;

struct CalibratedSize {
  std::uint64_t estimate = 0;
  double factor = 1.0;
  std::uint64_t effective = 0;
};
CalibratedSize calibrated_size(std::uint64_t estimate, std::optional<std::uint64_t> reported) noexcept;

// In percent mode: the target capped at 160000 for auto and idle-warm, 120000 for idle-cold.
void cap_target_by_trigger(WatermarkBudget& budget, TriggerKind trigger, bool tokens_mode) noexcept;

// Stored rows in model form: "event" rows are left out; a row's replay messages stand for it,
// else one message of its role and content.
// Takes the rows by value: a caller that is done with them hands them over, and a long history
// is not held twice while it is converted.
std::vector<HistoryEntry> session_messages_to_model_turns(std::vector<session::StoredSessionMessage> stored);

std::vector<FlatMessage> flatten_turn_messages(const std::vector<HistoryEntry>& history);
std::vector<ModelMessage> unflatten_turn_messages(const std::vector<HistoryEntry>& history);
// The same from a history the caller is done with: its messages are moved, not copied.
std::vector<ModelMessage> unflatten_turn_messages(std::vector<HistoryEntry>&& history);
// Each message of `messages` as its own entry 0 position (the working list of a turn).
std::vector<FlatMessage> flatten_working_list(const std::vector<ModelMessage>& messages);

std::vector<Episode> split_episodes(const std::vector<FlatMessage>& messages);
// The episodes of the first `end` messages without their digests, for a caller that needs only
// where they are and their tokens (a digest holds all of an episode's text).
std::vector<Episode> split_episode_bounds(const std::vector<FlatMessage>& messages, std::size_t end);
// The digest split_episodes gives `episode`, made from its messages.
std::string episode_digest(const std::vector<FlatMessage>& messages, const Episode& episode);
// Index of the first protected message (`tail_tokens` T, `min_turns` M).
std::size_t protected_tail_start(const std::vector<FlatMessage>& messages, std::uint64_t tail_tokens,
                                 std::uint64_t min_turns);

// Writes the flat messages that differ from their entry's message back (marking the entry
// changed) and records each image note on its entry unless the stored content already holds it.
struct ImageNote {
  std::size_t entry_index = 0;
  std::string note;
};
// The messages of each entry a write-back changed, as they were before its first change: what
// a run needs to give back the history it started from without holding a copy of all of it.
using OriginalMessages = std::map<std::size_t, std::vector<ModelMessage>>;
void write_back_flat(std::vector<HistoryEntry>& history, const std::vector<FlatMessage>& flat,
                     const std::vector<ImageNote>& notes = {}, OriginalMessages* originals = nullptr);
// Puts the original messages back into their entries (and empties `originals`).
void restore_original_messages(std::vector<HistoryEntry>& history, OriginalMessages& originals);

// The stored row an entry changed by compaction is rewritten to.
session::StoredSessionMessage rewritten_stored_message(const HistoryEntry& entry);
// The same taking the entry's stored row over (left empty), for a run that is done with it.
session::StoredSessionMessage take_rewritten_stored_message(HistoryEntry& entry);

// A text cut to `limit` characters with "…" appended when cut.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace vq::compaction
