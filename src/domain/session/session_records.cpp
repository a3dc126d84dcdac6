#include "domain/session/session_records.hpp"

namespace vq::session {

std::string_view session_role_text(SessionRole role) noexcept {
  switch (role) {
    case SessionRole::Topic: return "topic";
    case SessionRole::Reflection: return "reflection";
    case SessionRole::Main: break;
  }
  return "main";
}

std::optional<SessionRole> parse_session_role(std::string_view text) noexcept {
  if (text == "main") return SessionRole::Main;
  if (text == "topic") return SessionRole::Topic;
  if (text == "reflection") return SessionRole::Reflection;
  return std::nullopt;
}

bool is_main_role(std::string_view role) noexcept { return role == "main"; }
bool is_topic_role(std::string_view role) noexcept { return role == "topic"; }
bool is_reflection_role(std::string_view role) noexcept { return role == "reflection"; }

}  // namespace vq::session
