#pragma once
// Trimming oversized tool data in message metadata so a history page stays small enough to
// send ("slim" decoding), and the text shortening it uses. Shortened texts carry the marker
// "\n… [历史展示已省略 N 字节] …\n" in place of the N bytes left out.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vq::session {

// Keeps `head` bytes and `tail` bytes (on UTF-8 boundaries) of a text longer than `limit`.
std::string truncate_middle(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail);
// Shortens a text to at most `limit` bytes, marker included.
std::string truncate_to_fit(std::string_view text, std::size_t limit);

// In place; each as the history page applies it to message metadata.
void slim_tool_diagnostics(nlohmann::json& diagnostics);
void slim_ordered_parts(nlohmann::json& parts);
void slim_replay_messages(nlohmann::json& replay_messages);
// Metadata text of 256 KiB or more with many tool entries shrinks its tool arrays further.
std::string shrink_oversized_metadata(std::string text);

// Per-entry text limit once a message holds more than 16 tool entries.
std::size_t slim_entry_limit(std::size_t entries) noexcept;

}  // namespace vq::session
