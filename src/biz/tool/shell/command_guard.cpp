#include "biz/tool/shell/command_guard.hpp"

#include <vector>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::shell {
namespace {

// Decodes one UTF-8 character at `i` (an invalid byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (i + static_cast<std::size_t>(len) > s.size() || !is_valid_utf8(s.substr(i, static_cast<std::size_t>(len)))) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// The words of the first simple command.
std::vector<std::string> first_command_words(std::string_view cmd) {
  std::vector<std::string> words;
  std::string word;
  bool single = false, dbl = false;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < cmd.size();) {
    const std::size_t start = i;
    const char32_t c = decode_at(cmd, i);
    const std::string_view raw = cmd.substr(start, i - start);
    if (c == '\\' && !single) {
      if (i < cmd.size()) {
        const std::size_t s2 = i;
        decode_at(cmd, i);
        word.append(cmd.substr(s2, i - s2));
      }
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      continue;
    }
    if (single || dbl) {
      word.append(raw);
      continue;
    }
    if (c == '&' || c == '|' || c == ';') {
      flush();
      return words;
    }
    if (is_white_space(c) || c == '(' || c == ')' || c == '{' || c == '}') {
      flush();
      continue;
    }
    word.append(raw);
  }
  flush();
  return words;
}

std::string program_name(const std::string& word) {
  const auto slash = word.rfind('/');
  std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
  if (!is_valid_utf8(base)) base = word;
  return ascii_lower(base);  // in ASCII lower case, by rule
}

std::optional<std::string> find_program(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_env_assignment(words[i])) continue;
    std::string name = program_name(words[i]);
    if (name == "env") {
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        const auto& w = words[j];
        if (w == "-u" || w == "--unset") {
          ++j;
          continue;
        }
        if (w.starts_with("-") || is_env_assignment(w)) continue;
        return program_name(w);
      }
      return std::nullopt;
    }
    if (name == "sudo" || name == "nohup" || name == "time" || name == "nice" || name == "command" ||
        name == "builtin" || name == "eval" || name == "exec")
      continue;
    return name;
  }
  return std::nullopt;
}

// cat writing a file (a here-document, or a ">" that starts the text or follows anything
// but "&") is an edit, not a view.
bool cat_writes(std::string_view cmd) {
  if (cmd.find("<<") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < cmd.size(); ++i)
    if (cmd[i] == '>' && (i == 0 || cmd[i - 1] != '&')) return true;
  return false;
}

std::string refusal(const std::string& program, std::string_view rest) {
  return "Error: Prohibited command '" + program + std::string(rest);
}

constexpr std::string_view kView =
    "'. Direct file viewing via shell is forbidden. Please call the dedicated native tool "
    "'@velquine.core:file.hash_read' with 'path', 'offset'/'limit' or 'ranges'.";
constexpr std::string_view kSearch =
    "'. Content searching via shell is forbidden. Please call the dedicated native tool '@velquine.core:file.grep' "
    "with 'path' and 'pattern'.";
constexpr std::string_view kList =
    "'. Directory listing and file discovery via shell is forbidden. Please call the dedicated native tool "
    "'@velquine.core:file.list' for directory contents or '@velquine.core:file.grep' for content search.";
constexpr std::string_view kDelete =
    "'. File deletion via shell is forbidden. Please call the dedicated native tool '@velquine.core:file.delete' "
    "with 'path'.";
constexpr std::string_view kDatabase =
    "'. Direct inspection or modification of internal databases via shell is forbidden. Please use dedicated "
    "native domain tools (@velquine.core:work.* / @velquine.core:goal.* for goal/task state, @velquine.core:agent.* "
    "for agent profiles/memory, @velquine.core:chat.* for messages).";
constexpr std::string_view kProcess =
    "'. Inspecting or signaling daemon processes via shell is forbidden. Please use native status, goal, or "
    "session tools to inspect state.";

}  // namespace

bool is_env_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(word[0])) return false;
  for (std::size_t i = 1; i < eq; ++i)
    if (!alpha(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  return true;
}

std::optional<std::string> check_prohibited_command(std::string_view command) {
  const auto program = find_program(first_command_words(command));
  if (!program) return std::nullopt;
  const std::string& p = *program;
  if (p == "cat") return cat_writes(command) ? std::nullopt : std::optional(refusal(p, kView));
  if (p == "head" || p == "tail" || p == "less" || p == "more" || p == "bat") return refusal(p, kView);
  if (p == "grep" || p == "rg" || p == "ripgrep" || p == "ack" || p == "ag") return refusal(p, kSearch);
  if (p == "ls" || p == "tree" || p == "dir" || p == "find") return refusal(p, kList);
  if (p == "rm" || p == "unlink") return refusal(p, kDelete);
  if (p == "sqlite3") return refusal(p, kDatabase);
  if (p == "ps" || p == "pgrep" || p == "pkill") return refusal(p, kProcess);
  return std::nullopt;
}

}  // namespace vq::tool::shell
