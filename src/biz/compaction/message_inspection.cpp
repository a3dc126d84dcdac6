#include "biz/compaction/message_inspection.hpp"

#include <nlohmann/json.hpp>

#include "common/json/read.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/util/unicode.hpp"

namespace vq::compaction {

namespace {
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool contains(std::string_view text, std::string_view needle) noexcept {
  return text.find(needle) != std::string_view::npos;
}

const ModelToolCall* find_tool_call_by_id(const std::vector<FlatMessage>& messages, std::size_t i,
                                          std::string_view call_id) {
  for (std::size_t j = std::min(i, messages.size()); j-- > 0;)
    for (const auto& call : messages[j].message.toolCalls)
      if (call.id == call_id) return &call;
  return nullptr;
}

std::optional<std::string> tool_result_name(const std::vector<FlatMessage>& messages, std::size_t i) {
  if (i >= messages.size()) return std::nullopt;
  const ModelMessage& m = messages[i].message;
  if (m.role != "tool") return std::nullopt;
  // Canonical as analytics spells it, so that legacy and alternative names of older histories
  // (a goal read written "plan.get", a file read "@velquine.core:file_read") count as theirs.
  if (m.name && !trim(*m.name).empty()) return analytics::canonical_analytics_tool_name(*m.name);
  if (!m.toolCallId) return std::nullopt;
  if (const auto* call = find_tool_call_by_id(messages, i, *m.toolCallId))
    return analytics::canonical_analytics_tool_name(call->name);
  return std::nullopt;
}

char file_operation_kind(std::string_view tool_name) {
  const std::string id = analytics::canonical_analytics_tool_name(tool_name);
  if (ends_with(id, "file.read") || ends_with(id, "file.hash_read")) return 'R';
  if (ends_with(id, "file.write") || ends_with(id, "file.batch_write")) return 'W';
  if (ends_with(id, "file.patch") || ends_with(id, "file.hash_patch")) return 'P';
  return 0;
}

std::optional<std::string> file_operation_target(std::string_view arguments) {
  const auto parsed = vq::json::parse_value_or_discarded(arguments);
  if (!parsed.is_object()) return std::nullopt;
  for (const char* key : {"path", "filePath", "file"}) {
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (!trim(value).empty()) return std::string(trim(value));
  }
  return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

std::string first_nonblank_line(std::string_view text) {
  for (auto line : split_lines(text))
    if (!trim(line).empty()) return std::string(trim(line));
  return {};
}

std::optional<std::string> extract_task_id(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"\"taskId\"", "\"task_id\"", "taskId", "task_id",
                                               "\"execId\"", "\"exec_id\"", "execId", "exec_id"};
  // Every key ends in "Id" or "_id", rare in output; most texts are ruled out by these two scans
  // (the keys themselves begin with letters that are everywhere).
  if (text.find("Id") == std::string_view::npos && text.find("_id") == std::string_view::npos) return std::nullopt;
  for (std::string_view key : kKeys) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rest = trim_start(text.substr(at + key.size()));
    if (rest.starts_with(':'))
      rest.remove_prefix(1);
    else if (rest.starts_with('='))
      rest.remove_prefix(1);
    rest = trim_start(rest);
    if (rest.starts_with('"')) rest.remove_prefix(1);
    std::size_t n = 0;
    bool alnum = false;
    while (n < rest.size() && is_id_char(rest[n])) {
      alnum = alnum || (rest[n] != '_' && rest[n] != '-');
      ++n;
    }
    if (n > 3 && alnum) return std::string(rest.substr(0, n));
  }
  return std::nullopt;
}

bool omit_thought_blocks(std::string& content, std::optional<std::size_t> min_chars) {
  static constexpr std::string_view kOpen = "<thought>";
  static constexpr std::string_view kClose = "</thought>";
  static constexpr std::string_view kOmitted = "[thought omitted]";
  if (content.find(kOpen) == std::string::npos) return false;
  std::string out;
  bool changed = false;
  std::size_t pos = 0;
  for (;;) {
    const auto open = content.find(kOpen, pos);
    if (open == std::string::npos) break;
    const auto close = content.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    const std::string_view inner(content.data() + open + kOpen.size(), close - open - kOpen.size());
    const std::size_t block_end = close + kClose.size();
    out.append(content, pos, open - pos);
    if (!min_chars || char_count(inner) > *min_chars) {
      out += kOmitted;
      changed = true;
    } else {
      out.append(content, open, block_end - open);
    }
    pos = block_end;
  }
  if (!changed) return false;
  out.append(content, pos, std::string::npos);
  content = std::move(out);
  return true;
}

std::string task_id_object(std::string_view task_id) {
  return nlohmann::json{{"taskId", std::string(task_id)}}.dump();
}

}  // namespace vq::compaction

namespace vq::compaction {
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    bool word = false;
    std::size_t len = 1;
    if (c < 0x80) {
      word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    } else {
      const auto step = decode_utf8_at(text, i);
      len = step.length ? step.length : 1;
      word = step.valid && is_alphanumeric(step.scalar);
    }
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}
}  // namespace vq::compaction
