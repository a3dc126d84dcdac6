#include "biz/session/session_input.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::session {
namespace {

bool has_control(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void check_text(std::string_view what, std::string_view value, std::size_t max, bool allow_blanks) {
  if (value.size() > max)
    throw Error(error_text("INVALID_ARGUMENT", std::string(what) + " is " + std::to_string(value.size()) +
                                                   " bytes long; the limit is " + std::to_string(max)));
  if (!is_valid_utf8(value)) throw Error(error_text("INVALID_ARGUMENT", std::string(what) + " is not valid UTF-8"));
  const bool bad = allow_blanks ? value.find('\0') != std::string_view::npos : has_control(value);
  if (bad) throw Error(error_text("INVALID_ARGUMENT", std::string(what) + " must not contain control characters"));
}

}  // namespace

void check_session_title(std::string_view title) { check_text("title", title, kMaxTitleBytes, true); }
void check_project_id(std::string_view project_id) { check_text("projectId", project_id, kMaxProjectIdBytes, false); }
void check_session_id(std::string_view session_id) {
  if (session_id.empty()) throw Error(error_text("INVALID_ARGUMENT", "sessionId is required"));
  check_text("sessionId", session_id, kMaxSessionIdBytes, false);
}

void check_new_session(std::string_view title, const std::optional<std::string>& project_id) {
  check_session_title(title);
  if (project_id) check_project_id(*project_id);
}

void check_chat_content(std::string_view content) {
  if (!is_valid_utf8(content)) throw Error(error_text("INVALID_ARGUMENT", "content is not valid UTF-8"));
  if (trim(content).empty())
    throw Error(error_text("INVALID_ARGUMENT", "content is empty: send the text of the message"));
}

}  // namespace vq::session
