#include "domain/extension/package_id.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::extension {
namespace {

constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A letter or digit first, then letters, digits, "-", "." or "_". The grammars built on it
// admit ASCII only, so white space and control characters can never pass.
bool is_segment(std::string_view s) noexcept {
  if (s.empty() || !is_ascii_alnum(s.front())) return false;
  for (char c : s.substr(1))
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool contains(std::string_view s, std::string_view what) noexcept { return s.find(what) != std::string_view::npos; }

// One or more "."-separated identifiers of letters, digits and "-".
bool is_identifier_list(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_version_core(std::string_view s) noexcept {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ascii_digit(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

std::string quoted_message(std::string_view before, std::string_view text, std::string_view after) {
  std::string out(before);
  out += text;
  out += after;
  return out;
}

}  // namespace

bool is_valid_package_name(std::string_view text) noexcept {
  if (text.size() > 128 || contains(text, "..") || text.empty() || text.front() != '@') return false;
  std::string_view rest = text.substr(1);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view org = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    return is_segment(org) && is_segment(name);  // a segment never holds a further "/"
  }
  return is_segment(rest) && contains(rest, ".");
}

bool is_valid_resource_name(std::string_view text) noexcept {
  return text.size() <= 128 && !contains(text, "..") && is_segment(text);
}

bool is_valid_version(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64 || contains(text, "..")) return false;
  std::string_view head = text;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!is_identifier_list(text.substr(plus + 1))) return false;
    head = text.substr(0, plus);
  }
  if (auto dash = head.find('-'); dash != std::string_view::npos) {
    if (!is_identifier_list(head.substr(dash + 1))) return false;
    head = head.substr(0, dash);
  }
  return is_version_core(head);
}

std::pair<std::string_view, std::string_view> parse_scoped_resource_id(std::string_view text) {
  const std::string_view t = trim(text);
  if (!t.empty() && t.front() == '@') {
    if (auto colon = t.find(':'); colon != std::string_view::npos) {
      std::string_view pkg = t.substr(0, colon), res = t.substr(colon + 1);
      if (is_valid_package_name(pkg) && is_valid_resource_name(res)) return {pkg, res};
    }
    const std::size_t first = t.find('/');
    const std::size_t second = first == std::string_view::npos ? first : t.find('/', first + 1);
    if (second != std::string_view::npos && t.find('/', second + 1) == std::string_view::npos) {
      std::string_view pkg = t.substr(0, second), res = t.substr(second + 1);
      if (is_valid_package_name(pkg) && is_valid_resource_name(res)) return {pkg, res};
    }
  }
  throw Error(quoted_message("resource id '", text,
                             "' must match @org/name/resource.name or @package:resource.name"));
}

std::pair<std::string_view, std::string_view> parse_package_coordinate(std::string_view text) {
  const std::string_view t = trim(text);
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0)
    throw Error(quoted_message("coordinate '", text, "' must match @org/name@version"));
  std::string_view pkg = t.substr(0, at), version = t.substr(at + 1);
  if (!is_valid_package_name(pkg)) throw Error(quoted_message("plugin id '", pkg, "' must match @org/name or @org.name"));
  if (!is_valid_version(version)) throw Error(quoted_message("invalid version segment in coordinate '", text, "'"));
  return {pkg, version};
}

std::string canonical_package_id(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.front() == '@') {
    if (auto slash = out.find('/', 1); slash != std::string::npos) out[slash] = '.';
  }
  return out;
}

std::filesystem::path get_package_dir(const std::filesystem::path& base, std::string_view package_name) {
  std::string folder = canonical_package_id(trim(package_name));
  for (char& c : folder)
    if (c == '/' || c == '\\') c = '_';
  if (folder.empty() || folder == "." || folder == "..") folder = "_";
  return base / folder;
}

}  // namespace vq::extension
