#include "biz/tool/files/hash_lines.hpp"

#include "common/util/digest.hpp"

namespace vq::tool::files {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view line_text(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

std::string line_hash(std::string_view text) { return sha256_hex(text).substr(0, 3); }

std::string hash_line(std::size_t number, std::string_view line) {
  const std::string_view text = line_text(line);
  return std::to_string(number) + "#" + line_hash(text) + "| " + std::string(text);
}

}  // namespace vq::tool::files
