#include "biz/tool/shell/shell_messages.hpp"

#include <cstdio>
#include <vector>

#include "common/util/unicode.hpp"

namespace vq::tool::shell {

std::string format_seconds(std::uint64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string shell_context_prefix(std::string_view command, std::string_view cwd) {
  std::string shortened;
  std::size_t chars = 0, i = 0;
  for (; i < command.size() && chars < 120; ++chars) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(command[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    len = std::min(len, command.size() - i);
    const std::string_view ch = command.substr(i, len);
    shortened += (ch == "\r" || ch == "\n") ? std::string_view(" ") : ch;
    i += len;
  }
  if (i < command.size()) shortened += "\u2026";
  return "command=" + utf8_lossy(shortened) + " cwd=" + std::string(cwd);
}

std::string shell_failure_message(std::string_view command, std::string_view cwd, int code, std::string_view out,
                                  std::string_view err) {
  std::string m = shell_context_prefix(command, cwd) + "\n";
  const std::string c = std::to_string(code);
  if (const auto e = trim(err); !e.empty()) return m + "Command failed with exit code " + c + ": " + std::string(e);
  if (const auto o = trim(out); !o.empty())
    return m + "Command failed with exit code " + c + ". Output:\n" + std::string(o);
  return m + "Command failed with exit code " + c + ". (no output)";
}

std::string shell_timeout_message(std::string_view command, std::string_view cwd, std::uint64_t duration_ms,
                                  std::string_view out, std::string_view err) {
  std::string m = shell_context_prefix(command, cwd) + "\nError: Command timed out after " +
                  format_seconds(duration_ms) + "s.";
  if (!trim(out).empty()) m += "\n[Last stdout before timeout]:\n" + last_lines(out, 10);
  if (!trim(err).empty()) m += "\n[Last stderr before timeout]:\n" + last_lines(err, 10);
  return m;
}

}  // namespace vq::tool::shell
