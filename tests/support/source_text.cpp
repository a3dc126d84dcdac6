#include "support/source_text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "support/build_paths.hpp"

namespace vq::test {

namespace fs = std::filesystem;

std::string code_only(const std::string& s) {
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

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int line_at(const std::string& code, std::size_t at) {
  return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

std::vector<std::pair<fs::path, std::string>> source_files_as_code() {
  const fs::path src = fs::path(source_dir()) / "src";
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.emplace_back(entry.path(), code_only(text.str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vq::test
