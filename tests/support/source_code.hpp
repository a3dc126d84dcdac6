#pragma once
// Reading the daemon's own sources in checks that a rule has one home: the text with comments
// removed and the contents of literals blanked, so that only code is searched.
#include <cctype>
#include <string>

namespace vq::test {

// The text with comments removed and the contents of string and character literals blanked
// (their quotes kept), lines kept where they were.
inline std::string code_only(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto blank_until = [&](std::size_t end) {
    for (; i < end && i < s.size(); ++i) out += s[i] == '\n' ? '\n' : ' ';
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      blank_until(s.find('\n', i) == std::string::npos ? s.size() : s.find('\n', i));
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      blank_until(end == std::string::npos ? s.size() : end + 2);
    } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
      const std::size_t open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = s.find(close, open);
      out += "\"";
      i += 1;
      blank_until(end == std::string::npos ? s.size() : end + close.size() - 1);
      out += "\"";
      ++i;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      out += c;
      ++i;
      while (i < s.size() && s[i] != c && s[i] != '\n') {
        if (s[i] == '\\') {
          out += ' ';
          ++i;
        }
        if (i < s.size()) {
          out += ' ';
          ++i;
        }
      }
      if (i < s.size()) out += s[i++];
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace vq::test
