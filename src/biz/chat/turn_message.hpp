#pragma once
// What the end of a chat turn stores with its assistant message: the usage members of the
// metadata, the ordered parts of the reply, the JSON form of a user message's content parts,
// and the two readings of a model's error text (retry or not, what to tell the user).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/chat/chat_runtime.hpp"
#include "domain/model/model_event.hpp"
#include "domain/session/session_draft.hpp"

namespace vq::chat {

// The counters of one reply, as the turn worker hands them to the end of the turn.
struct UsageRecord {
  std::vector<nlohmann::json> tool_diagnostics;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint64_t reported_prompt_tokens = 0;
  std::uint64_t reported_completion_tokens = 0;
  // Characters (Unicode scalars) of the prompt's messages, the reply and the thought: what the
  // estimates use when the model reported no counts. Counted, not copied: a reply may be large.
  std::uint64_t prompt_chars = 0;
  std::uint64_t completion_chars = 0;
  std::uint64_t thinking_chars = 0;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_id;
  std::optional<std::string> agent_id;
  std::uint64_t reported_request_count = 0;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::uint64_t request_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t system_tokens = 0;
  std::uint64_t history_tokens = 0;
  std::uint64_t tool_tokens = 0;
  std::uint64_t reference_tokens = 0;
  std::uint64_t current_user_tokens = 0;
  std::optional<std::uint64_t> last_prompt_tokens;
  std::int64_t capacity_tokens = 0;
  std::int64_t reserved_output_tokens = 0;
};

// Adds the usage members to `metadata` (an object) and returns its JSON text. The record's tool
// diagnostics move into `metadata`.
std::string build_usage_metadata(nlohmann::json& metadata, UsageRecord usage);

// The reply's ordered parts: from the draft's parts when it holds any, else from the thought,
// the tool results and the reply text. A stop status adds a closing status part.
std::vector<nlohmann::json> build_ordered_parts(const std::optional<SessionDraft>& draft,
                                                const std::vector<nlohmann::json>& tool_results,
                                                const std::optional<std::string>& stop_status,
                                                const std::optional<std::string>& error_text,
                                                const std::string& thinking_text, const std::string& reply_text);

nlohmann::json content_parts_to_json(const std::vector<ChatContentPart>& parts);

// The one token estimate: 0 for an empty text, else characters / 3 but at least 8.
std::uint64_t estimate_text_tokens(std::string_view text);

// Failures that are worth one more attempt (connection drops, time-outs, 5xx answers).
bool is_transient_model_error(std::string_view text);
// An upstream image error explained in Chinese, with the original in full-width parentheses;
// other texts unchanged.
std::string humanize_model_error(std::string_view text);
// "[CODE] message", or the message alone when the error has no code.
std::string model_error_text(const ModelError& error);

}  // namespace vq::chat
