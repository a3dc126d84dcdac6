#pragma once
// Shake, the cheapest scheme: rewrites old messages in place and never removes, adds or
// reorders one. Image data is emptied (with a note), provider replay state dropped, long
// thought blocks collapsed, and large tool outputs replaced by a digest (head and tail lines,
// error lines, or a code skeleton) with a marker of the tokens saved and, when the output
// names a background task, how to read it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "biz/compaction/context_model.hpp"
#include "domain/session/context_strategy_pipeline.hpp"

namespace vq::compaction {

struct ShakeOptions {
  std::uint64_t protected_tool_output_tokens = 40000;
  std::uint64_t min_item_tokens = 64;
  std::uint64_t head_lines = 8;
  std::uint64_t tail_lines = 12;
  std::uint64_t protected_turns = 2;
  bool salience_enabled = true;
  bool skeleton_enabled = true;
};
// The options every caller builds from the strategy's shake parameters (minimum item tokens
// at least 1, two protected turns).
ShakeOptions shake_options(const ShakeParams& params);

struct ShakeResult {
  std::vector<ImageNote> image_notes;
  std::uint32_t changed = 0;
};

// Each changed message's index and the message as it was, in the order they were changed.
using ShakeUndo = std::vector<std::pair<std::size_t, ModelMessage>>;
// With `undo`, what it records lets a caller that rejects the result put `messages` back
// (`undo_shake`) instead of shaking a copy of them.
ShakeResult shake_messages(std::vector<FlatMessage>& messages, const ShakeOptions& options,
                           std::size_t protected_tail_start, ShakeUndo* undo = nullptr);
void undo_shake(std::vector<FlatMessage>& messages, ShakeUndo& undo);

// Where the `protected_turns` most recent turns begin.
std::size_t protected_turns_start(const std::vector<FlatMessage>& messages, std::uint64_t protected_turns);
// The content estimates of the tool results before `protected_start`.
std::uint64_t old_tool_output_tokens(const std::vector<FlatMessage>& messages, std::size_t protected_start);

std::string head_tail_digest(std::string_view text, std::uint64_t head, std::uint64_t tail);
std::string salience_digest(std::string_view text, std::uint64_t head, std::uint64_t tail);
std::string skeleton_digest(std::string_view text, const std::optional<std::string>& task_id);
bool is_code_signature_line(std::string_view line);
bool has_code_signature_line(std::string_view text);

}  // namespace vq::compaction
