#include "biz/compaction/context_model.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

#include "common/util/unicode.hpp"

namespace vq::compaction {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

std::string_view trigger_name(TriggerKind kind) noexcept {
  switch (kind) {
    case TriggerKind::automatic:
      return "auto";
    case TriggerKind::manual:
      return "manual";
    case TriggerKind::idle_warm:
      return "idle-warm";
    case TriggerKind::idle_cold:
      return "idle-cold";
    case TriggerKind::overflow:
      return "overflow";
  }
  return "auto";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

std::uint64_t estimate_text_tokens(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const std::uint64_t chars = char_count(text);
  return std::max<std::uint64_t>(8, chars / 3);
}

std::uint64_t estimate_message_tokens(const ModelMessage& message) noexcept {
  std::uint64_t total = estimate_text_tokens(message.content);
  for (const auto& image : message.images)
    if (!trim(image.dataBase64).empty()) total = saturating_add(total, 1600);
  for (const auto& call : message.toolCalls) {
    total = saturating_add(total, estimate_text_tokens(call.name));
    total = saturating_add(total, estimate_text_tokens(call.arguments));
  }
  return total;
}

std::uint64_t estimate_prompt_and_tools_tokens(std::string_view system_prompt, const std::vector<ToolDefinition>& tools) {
  return saturating_add(estimate_text_tokens(system_prompt), estimate_tools_tokens(tools));
}

std::uint64_t estimate_tools_tokens(const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) return 0;
  try {
    return estimate_text_tokens(serialize_tool_definitions_json(tools));
  } catch (const std::exception&) {
    // A list that cannot be written adds nothing.
    return 0;
  }
}

std::uint64_t estimate_context_tokens(const std::vector<HistoryEntry>& history, std::string_view system_prompt,
                                      const std::vector<ToolDefinition>& tools) {
  std::uint64_t total = estimate_prompt_and_tools_tokens(system_prompt, tools);
  for (const auto& entry : history)
    for (const auto& m : entry.messages) total = saturating_add(total, estimate_message_tokens(m));
  return total;
}

std::uint64_t estimate_flat_context_tokens(const std::vector<ModelMessage>& messages, std::string_view system_prompt,
                                           const std::vector<ToolDefinition>& tools) {
  return estimate_flat_context_tokens(messages, estimate_prompt_and_tools_tokens(system_prompt, tools));
}

std::uint64_t estimate_flat_context_tokens(const std::vector<ModelMessage>& messages,
                                           std::uint64_t prompt_and_tools_tokens) {
  std::uint64_t total = prompt_and_tools_tokens;
  for (const auto& m : messages) total = saturating_add(total, estimate_message_tokens(m));
  return total;
}

double calibration_factor(std::uint64_t estimate, std::optional<std::uint64_t> reported) noexcept {
  if (!reported || estimate == 0 || *reported <= estimate) return 1.0;
  const double factor = static_cast<double>(*reported) / static_cast<double>(estimate);
  return std::clamp(factor, 1.0, 3.0);
}

std::uint64_t scale_token_count(std::uint64_t count, double factor) noexcept {
  if (std::fabs(factor - 1.0) < std::numeric_limits<double>::epsilon()) return count;
  const double scaled = std::round(static_cast<double>(count) * factor);
  if (!(scaled > 0)) return 0;
  if (scaled >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(scaled);
}

CalibratedSize calibrated_size(std::uint64_t estimate, std::optional<std::uint64_t> reported) noexcept {
  CalibratedSize out;
  out.estimate = estimate;
  out.factor = calibration_factor(estimate, reported);
  const std::uint64_t scaled = scale_token_count(estimate, out.factor);
  out.effective = reported ? std::max(scaled, *reported) : scaled;
  return out;
}

void cap_target_by_trigger(WatermarkBudget& budget, TriggerKind trigger, bool tokens_mode) noexcept {
  if (tokens_mode) return;
  if (trigger == TriggerKind::automatic || trigger == TriggerKind::idle_warm)
    budget.target_tokens = std::min<std::uint32_t>(budget.target_tokens, 160000);
  else if (trigger == TriggerKind::idle_cold)
    budget.target_tokens = std::min<std::uint32_t>(budget.target_tokens, 120000);
}

std::vector<HistoryEntry> session_messages_to_model_turns(std::vector<session::StoredSessionMessage> stored) {
  std::vector<HistoryEntry> out;
  out.reserve(stored.size());
  for (auto& row : stored) {
    if (row.role == "event") continue;
    HistoryEntry entry;
    bool read_all = !row.model_replay_messages.empty();
    for (const auto& value : row.model_replay_messages) {
      try {
        entry.messages.push_back(read_model_message(value));
      } catch (const std::exception&) {
        read_all = false;
        break;
      }
    }
    if (!read_all) {
      entry.messages.clear();
      ModelMessage m;
      m.role = row.role;
      m.content = row.content;
      entry.messages.push_back(std::move(m));
      entry.synthesized = true;
    }
    entry.stored = std::move(row);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<FlatMessage> flatten_turn_messages(const std::vector<HistoryEntry>& history) {
  std::vector<FlatMessage> out;
  for (std::size_t e = 0; e < history.size(); ++e)
    for (std::size_t i = 0; i < history[e].messages.size(); ++i)
      out.push_back(FlatMessage{history[e].messages[i], history[e].stored.turn_id, e, i});
  return out;
}

std::vector<ModelMessage> unflatten_turn_messages(const std::vector<HistoryEntry>& history) {
  std::vector<ModelMessage> out;
  for (const auto& entry : history) out.insert(out.end(), entry.messages.begin(), entry.messages.end());
  return out;
}

std::vector<ModelMessage> unflatten_turn_messages(std::vector<HistoryEntry>&& history) {
  std::vector<ModelMessage> out;
  for (auto& entry : history)
    out.insert(out.end(), std::make_move_iterator(entry.messages.begin()), std::make_move_iterator(entry.messages.end()));
  history.clear();
  return out;
}

std::vector<FlatMessage> flatten_working_list(const std::vector<ModelMessage>& messages) {
  std::vector<FlatMessage> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) out.push_back(FlatMessage{messages[i], std::nullopt, 0, i});
  return out;
}

namespace {

void append_digest(std::string& digest, const ModelMessage& m) {
  if (!m.content.empty()) {
    digest += m.content;
    digest += '\n';
  }
  for (const auto& call : m.toolCalls) {
    digest += call.name;
    digest += ' ';
    digest += call.arguments;
    digest += '\n';
  }
}

std::vector<Episode> split_episodes_until(const std::vector<FlatMessage>& messages, std::size_t end,
                                          bool with_digest) {
  std::vector<Episode> episodes;
  std::set<std::string> pending;
  end = std::min(end, messages.size());
  for (std::size_t i = 0; i < end; ++i) {
    const ModelMessage& m = messages[i].message;
    const bool opens = i == 0 || (pending.empty() && (m.role == "user" || (m.role == "assistant" && !m.toolCalls.empty())));
    if (opens) {
      if (!episodes.empty()) episodes.back().end = i;
      Episode ep;
      ep.start = i;
      ep.turn_id = messages[i].turn_id;
      episodes.push_back(std::move(ep));
    }
    for (const auto& call : m.toolCalls) pending.insert(call.id);
    if (m.toolCallId) pending.erase(*m.toolCallId);
    Episode& ep = episodes.back();
    ep.tokens = saturating_add(ep.tokens, estimate_message_tokens(m));
    if (with_digest) append_digest(ep.digest, m);
  }
  if (!episodes.empty()) episodes.back().end = end;
  return episodes;
}

}  // namespace

std::vector<Episode> split_episodes(const std::vector<FlatMessage>& messages) {
  return split_episodes_until(messages, messages.size(), true);
}

std::vector<Episode> split_episode_bounds(const std::vector<FlatMessage>& messages, std::size_t end) {
  return split_episodes_until(messages, end, false);
}

std::string episode_digest(const std::vector<FlatMessage>& messages, const Episode& episode) {
  // Sized first: a digest of one long message is not left with twice its length allocated.
  std::size_t size = 0;
  for (std::size_t k = episode.start; k < episode.end && k < messages.size(); ++k) {
    const ModelMessage& m = messages[k].message;
    if (!m.content.empty()) size += m.content.size() + 1;
    for (const auto& call : m.toolCalls) size += call.name.size() + call.arguments.size() + 2;
  }
  std::string digest;
  digest.reserve(size);
  for (std::size_t k = episode.start; k < episode.end && k < messages.size(); ++k)
    append_digest(digest, messages[k].message);
  return digest;
}

std::size_t protected_tail_start(const std::vector<FlatMessage>& messages, std::uint64_t tail_tokens,
                                 std::uint64_t min_turns) {
  const std::size_t count = messages.size();
  if (tail_tokens == 0 && min_turns == 0) return count;
  const auto episodes = split_episode_bounds(messages, count);
  std::uint64_t acc = 0;
  std::size_t taken = 0;
  std::size_t start = count;
  const std::uint64_t twice = tail_tokens > kMax / 2 ? kMax : tail_tokens * 2;
  for (auto it = episodes.rbegin(); it != episodes.rend(); ++it) {
    acc = saturating_add(acc, it->tokens);
    if (taken > 0 && acc > twice) return start;
    start = it->start;
    ++taken;
    if (!(taken < min_turns || acc < tail_tokens)) {
      if (taken < episodes.size()) return start;
      break;
    }
  }
  if (tail_tokens == 0 || acc <= tail_tokens) return 0;
  std::uint64_t sum = 0;
  start = 0;
  for (std::size_t i = count; i-- > 0;) {
    sum = saturating_add(sum, estimate_message_tokens(messages[i].message));
    if (sum >= tail_tokens) {
      start = i;
      break;
    }
  }
  while (start > 0 && start < count && messages[start].message.role == "tool") --start;
  return start;
}

void write_back_flat(std::vector<HistoryEntry>& history, const std::vector<FlatMessage>& flat,
                     const std::vector<ImageNote>& notes, OriginalMessages* originals) {
  for (const auto& f : flat) {
    if (f.entry_index >= history.size()) continue;
    auto& entry = history[f.entry_index];
    if (f.index_in_entry >= entry.messages.size()) continue;
    auto& slot = entry.messages[f.index_in_entry];
    if (slot == f.message) continue;
    if (originals && !originals->count(f.entry_index)) originals->emplace(f.entry_index, entry.messages);
    slot = f.message;
    entry.changed = true;
  }
  for (const auto& note : notes) {
    if (note.entry_index >= history.size()) continue;
    auto& entry = history[note.entry_index];
    if (entry.stored.content.find(note.note) != std::string::npos) continue;
    entry.annotation = note.note;
    entry.changed = true;
  }
}

void restore_original_messages(std::vector<HistoryEntry>& history, OriginalMessages& originals) {
  for (auto& [index, messages] : originals)
    if (index < history.size()) history[index].messages = std::move(messages);
  originals.clear();
}

namespace {

// `out` is the entry's stored row (a copy, or the row itself taken over).
session::StoredSessionMessage rewrite_stored_row(session::StoredSessionMessage out, const HistoryEntry& entry) {
  std::string note;
  if (entry.annotation && out.content.find(*entry.annotation) == std::string::npos) note = *entry.annotation;
  out.model_replay_messages.clear();
  if (entry.synthesized) {
    out.content = entry.messages.empty() ? std::string() : entry.messages.front().content;
    return out;
  }
  if (entry.messages.size() == 1 && (out.role == "tool" || entry.messages.front().content == out.content)) {
    out.content = entry.messages.front().content;
    if (!note.empty() && out.content.find(note) == std::string::npos) {
      if (!out.content.empty()) out.content += '\n';
      out.content += note;
    }
  } else if (!note.empty()) {
    out.content = out.content.empty() ? note : out.content + "\n" + note;
  }
  for (const auto& m : entry.messages) out.model_replay_messages.push_back(json::to_value(m));
  return out;
}

}  // namespace

session::StoredSessionMessage rewritten_stored_message(const HistoryEntry& entry) {
  return rewrite_stored_row(entry.stored, entry);
}

session::StoredSessionMessage take_rewritten_stored_message(HistoryEntry& entry) {
  return rewrite_stored_row(std::move(entry.stored), entry);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::string_view cut = truncate_chars(text, limit);
  std::string out(cut);
  if (cut.size() < text.size()) out += "…";
  return out;
}

}  // namespace vq::compaction
