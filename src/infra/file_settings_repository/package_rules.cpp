#include "infra/file_settings_repository/package_rules.hpp"

namespace vq::package_rules {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_segment(std::string_view s) {
  if (s.empty() || !is_alnum(s[0])) return false;
  for (char c : s)
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// One or more "."-separated identifiers of letters, digits and "-".
bool is_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_valid_package_name(std::string_view text) {
  if (text.size() > 128 || text.find("..") != std::string_view::npos || text.empty() || text[0] != '@') return false;
  std::string_view rest = text.substr(1);
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view org = rest.substr(0, slash), name = rest.substr(slash + 1);
    return name.find('/') == std::string_view::npos && is_segment(org) && is_segment(name);
  }
  return is_segment(rest) && rest.find('.') != std::string_view::npos;
}

bool is_valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string_view head = text;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!is_identifiers(text.substr(plus + 1))) return false;
    head = text.substr(0, plus);
  }
  if (std::size_t dash = head.find('-'); dash != std::string_view::npos) {
    if (!is_identifiers(head.substr(dash + 1))) return false;
    head = head.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = head.find('.', start);
    std::string_view part = head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace vq::package_rules
