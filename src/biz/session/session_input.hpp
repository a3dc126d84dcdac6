#pragma once
// Checks on what a client sends to create or address a session. Titles and project ids are
// stored and sent back in every session list, so they are capped; ids are matched exactly, so
// control characters (a NUL would cut error texts short) are refused up front. Failures are
// "[INVALID_ARGUMENT] …" texts that say what to change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vq::session {

inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxProjectIdBytes = 256;
inline constexpr std::size_t kMaxSessionIdBytes = 256;

void check_session_title(std::string_view title);
void check_project_id(std::string_view project_id);
void check_session_id(std::string_view session_id);
// The title, and the project id when there is one.
void check_new_session(std::string_view title, const std::optional<std::string>& project_id);
// A chat message: not blank, valid UTF-8.
void check_chat_content(std::string_view content);

}  // namespace vq::session
