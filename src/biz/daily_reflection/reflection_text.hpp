#pragma once
// The text side of a reflection run: the model's window budget, the lossless cutting of the
// joined transcripts into chunks, the chunk and merge prompts, the trajectory block that the
// model appends to its answer, and the day's heading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/session/session_records.hpp"

namespace vq::reflection {

inline constexpr std::uint64_t kDefaultContextWindow = 200'000;
inline constexpr std::string_view kTrajectoryOpen = "<jitrl_trajectory>";
inline constexpr std::string_view kTrajectoryClose = "</jitrl_trajectory>";
inline constexpr std::string_view kTranscriptSeparator = "\n\n";
inline constexpr std::string_view kSummarySeparator = "\n\n--- 分片归纳 ---\n\n";

// 80 percent of max(window, 1) tokens, at least 1; u64::MAX / 100 when the product overflows.
std::uint64_t safe_window_tokens(std::uint64_t context_window) noexcept;

// Consecutive pieces of 3 × safe window Unicode scalars, the last one shorter; an empty text
// gives one empty chunk.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t safe_window);

// The prompt of chunk `index` (from 1) of `count`.
std::string chunk_prompt(std::size_t index, std::size_t count, std::uint64_t safe_window, std::string_view chunk);
// The final merge prompt over the chunk summaries, in chunk order.
std::string merge_prompt(const std::vector<std::string>& summaries);

struct SplitAnswer {
  std::string text;                       // the answer without the trajectory block, trimmed
  std::optional<nlohmann::json> trajectory;  // the block's JSON when it parses
};
// The first opening tag and the first closing tag after it; without both the whole answer is
// the text.
SplitAnswer split_trajectory(std::string_view answer);

// "### 每日反思 · <date>"
std::string reflection_heading(std::string_view date);
// The text under the day's heading, unless it already starts with it.
std::string with_reflection_heading(std::string_view text, std::string_view date);

// One source session's transcript: its messages ordered by creation time then id, each as
// "[role @ ms]\n" + content, with the metadata and model replay parts, joined with "\n".
std::string render_transcript(std::vector<session::StoredSessionMessage> messages);

}  // namespace vq::reflection
