#include "biz/compaction/shake.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "biz/compaction/message_inspection.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::compaction {

namespace {

constexpr std::uint64_t kOldToolOutputLimit = 32000;
constexpr std::size_t kKeptResultCount = 6;
constexpr std::size_t kMaxSalienceMatches = 40;
constexpr std::size_t kThoughtKeepChars = 800;

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The KELVIN SIGN (U+212A) is the one character outside ASCII whose lower-case form completes one
// of the failure words ("traceback"); "İ" lower-cases to "i" and a combining dot, which none of
// them continues. So a line without it matches its full lower-casing exactly as it matches here.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// True when the line, lower-cased, holds "panic", "error", "failed", "traceback", "exception" or
// "fatal"; no copy of the line is made (this runs on every line of every old output) unless it
// holds a KELVIN SIGN. The first two letters pick the candidate words.
bool has_failure_word(std::string_view line) {
  if (line.find(kKelvinSign) != std::string_view::npos) {
    const std::string lower = to_lower(line);
    for (std::string_view word : {"panic", "error", "failed", "traceback", "exception", "fatal"})
      if (lower.find(word) != std::string::npos) return true;
    return false;
  }
  auto matches = [&](std::size_t at, std::string_view word) {
    if (line.size() - at < word.size()) return false;
    for (std::size_t k = 2; k < word.size(); ++k)
      if (lower_ascii(line[at + k]) != word[k]) return false;
    return true;
  };
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = lower_ascii(line[i]);
    const char d = lower_ascii(line[i + 1]);
    switch (c) {
      case 'p':
        if (d == 'a' && matches(i, "panic")) return true;
        break;
      case 'e':
        if ((d == 'r' && matches(i, "error")) || (d == 'x' && matches(i, "exception"))) return true;
        break;
      case 'f':
        if (d == 'a' && (matches(i, "failed") || matches(i, "fatal"))) return true;
        break;
      case 't':
        if (d == 'r' && matches(i, "traceback")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string recover_hint(std::string_view json_object) {
  return std::string(" — recover: @velquine.core:task.read(") + std::string(json_object) + ")";
}

std::string omitted_lines_note(std::size_t a, std::size_t b, const std::optional<std::string>& task_id) {
  std::string out = "[..., omitted L" + std::to_string(a + 1) + "..L" + std::to_string(b + 1);
  if (task_id) {
    nlohmann::ordered_json args;
    args["taskId"] = *task_id;
    args["offset"] = a;
    args["limit"] = b - a + 1;
    out += recover_hint(args.dump());
  }
  out += "]";
  return out;
}

std::string shake_digest(std::string_view text, const ShakeOptions& o, const std::optional<std::string>& task_id) {
  if (o.skeleton_enabled && has_code_signature_line(text)) return skeleton_digest(text, task_id);
  if (o.salience_enabled) return salience_digest(text, o.head_lines, o.tail_lines);
  return head_tail_digest(text, o.head_lines, o.tail_lines);
}

// The attachment path an image note names: from "incoming/" to the first delimiter.
std::optional<std::string> attachment_path(std::string_view content) {
  const auto at = content.find("incoming/");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < content.size()) {
    const char c = content[end];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Unicode white space (U+00A0, U+3000, ...) ends the path as ASCII white space does.
      const auto step = decode_utf8_at(content, end);
      if (step.valid && is_white_space(step.scalar)) break;
      end += step.length ? step.length : 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
        c == ')' || c == '>' || c == ']' || c == '`' || c == '|' || c == '}')
      break;
    ++end;
  }
  if (end - at < 10) return std::nullopt;
  return std::string(content.substr(at, end - at));
}

// The digest of a one-line JSON object's main text field, or none.
std::optional<std::string> structured_candidate(const std::string& content, const ShakeOptions& o,
                                                const std::optional<std::string>& task_id) {
  if (content.find('\n') != std::string::npos) return std::nullopt;
  const auto parsed = vq::json::parse_value_or_discarded(content);
  if (!parsed.is_object()) return std::nullopt;
  static constexpr const char* kKeys[] = {"content", "stdout", "output", "preview", "text", "body"};
  const std::string* field = nullptr;
  std::string label;
  if (auto data = parsed.find("data"); data != parsed.end() && data->is_object()) {
    for (const char* key : kKeys)
      if (auto it = data->find(key); it != data->end() && it->is_string()) {
        field = &it->get_ref<const std::string&>();
        label = std::string("data.") + key;
        break;
      }
  }
  if (!field) {
    for (const char* key : kKeys)
      if (auto it = parsed.find(key); it != parsed.end() && it->is_string()) {
        field = &it->get_ref<const std::string&>();
        label = key;
        break;
      }
  }
  if (!field || char_count(*field) < 80) return std::nullopt;
  const std::string digest = shake_digest(*field, o, task_id);
  std::string candidate = task_id ? "taskId: " + *task_id + "\n" : std::string();
  candidate += label + ":\n" + digest;
  if (estimate_text_tokens(candidate) < estimate_text_tokens(content) || digest != *field) return candidate;
  return std::nullopt;
}

bool shake_tool_output(const std::vector<FlatMessage>& all, std::size_t index, ModelMessage& m,
                       const ShakeOptions& o) {
  const std::uint64_t before = estimate_text_tokens(m.content);
  if (before <= o.min_item_tokens || contains(m.content, "[shaken ~")) return false;
  if (const auto name = tool_result_name(all, index)) {
    if (contains(*name, "goal.read") || contains(m.content, "SKILL.md")) return false;
    if (m.toolCallId)
      if (const auto* call = find_tool_call_by_id(all, index, *m.toolCallId))
        if (contains(call->arguments, "SKILL.md")) return false;
  }
  const auto task_id = extract_task_id(m.content);
  std::string reduced;
  if (auto candidate = structured_candidate(m.content, o, task_id))
    reduced = std::move(*candidate);
  else
    reduced = shake_digest(m.content, o, task_id);
  if (reduced == m.content) return false;
  const std::uint64_t after = estimate_text_tokens(reduced);
  const std::uint64_t saved = before > after ? before - after : 0;
  std::string next = std::move(reduced);
  next += "\n[shaken ~" + std::to_string(saved) + " tokens";
  if (task_id) next += recover_hint(task_id_object(*task_id));
  next += "]";
  if (estimate_text_tokens(next) >= before) return false;
  m.content = std::move(next);
  return true;
}

}  // namespace

ShakeOptions shake_options(const ShakeParams& params) {
  ShakeOptions o;
  o.protected_tool_output_tokens = params.protected_tool_output_tokens;
  o.min_item_tokens = std::max<std::uint64_t>(1, params.min_shake_item_tokens);
  o.head_lines = params.salience_head_lines;
  o.tail_lines = params.salience_tail_lines;
  o.protected_turns = 2;
  o.salience_enabled = params.salience_shake_enabled;
  o.skeleton_enabled = params.skeleton_shake_enabled;
  return o;
}

std::size_t protected_turns_start(const std::vector<FlatMessage>& messages, std::uint64_t k) {
  const std::size_t count = messages.size();
  if (count == 0) return 0;
  if (k == 0) return count;
  const bool any_turn = std::any_of(messages.begin(), messages.end(), [](const FlatMessage& m) { return m.turn_id; });
  if (any_turn) {
    std::vector<std::string> seen;
    for (std::size_t i = count; i-- > 0;) {
      const auto& t = messages[i].turn_id;
      if (!t || std::find(seen.begin(), seen.end(), *t) != seen.end()) continue;
      seen.push_back(*t);
      if (seen.size() > k) break;
    }
    if (seen.size() <= k) return count;
    const std::string& kth = seen[k - 1];
    for (std::size_t i = 0; i < count; ++i)
      if (messages[i].turn_id == kth) return i;
    return count;
  }
  std::uint64_t users = 0;
  for (std::size_t i = count; i-- > 0;) {
    if (messages[i].message.role != "user") continue;
    if (++users == k) return i;
  }
  return count;
}

std::uint64_t old_tool_output_tokens(const std::vector<FlatMessage>& messages, std::size_t protected_start) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::min(protected_start, messages.size()); ++i)
    if (messages[i].message.role == "tool")
      total = saturating_add(total, estimate_text_tokens(messages[i].message.content));
  return total;
}

ShakeResult shake_messages(std::vector<FlatMessage>& messages, const ShakeOptions& o, std::size_t tail_start,
                           ShakeUndo* undo) {
  ShakeResult result;
  const std::size_t count = messages.size();
  if (count == 0) return result;
  const std::size_t p = protected_turns_start(messages, o.protected_turns);
  const std::uint64_t old_tokens = old_tool_output_tokens(messages, p);

  std::vector<bool> protected_output(count, false);
  std::uint64_t total = 0;
  for (std::size_t i = count; i-- > 0;) {
    if (messages[i].message.role != "tool") continue;
    if (total >= o.protected_tool_output_tokens) break;
    protected_output[i] = true;
    total = saturating_add(total, estimate_text_tokens(messages[i].message.content));
  }
  std::vector<bool> kept(count, false);
  std::size_t kept_count = 0;
  for (std::size_t i = count; i-- > 0 && kept_count < kKeptResultCount;) {
    const auto name = tool_result_name(messages, i);
    if (name && (*name == "@velquine.core:tool.search" || *name == "@velquine.core:skill.load" ||
                 *name == "@velquine.core:openui.schema" || *name == "@velquine.core:openui.list")) {
      kept[i] = true;
      ++kept_count;
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i]) continue;
    ModelMessage& m = messages[i].message;
    const bool old_output = i < p && old_tokens > kOldToolOutputLimit && m.role == "tool";
    const bool before_tail = i < tail_start && !protected_output[i];
    if (!old_output && !before_tail) continue;
    std::optional<ModelMessage> original;
    if (undo) original = m;
    bool changed = false;
    bool emptied = false;
    for (auto& image : m.images) {
      if (image.dataBase64.empty()) continue;
      image.dataBase64.clear();
      emptied = true;
    }
    if (emptied) {
      changed = true;
      const auto path = attachment_path(m.content);
      std::string note = path ? "[image removed to save context] " + *path : "[image removed to save context]";
      if (!contains(m.content, "[image removed")) {
        if (!m.content.empty()) m.content += '\n';
        m.content += note;
      }
      result.image_notes.push_back(ImageNote{messages[i].entry_index, std::move(note)});
    }
    if (m.replayState) {
      m.replayState.reset();
      changed = true;
    }
    if (omit_thought_blocks(m.content, kThoughtKeepChars)) changed = true;
    if (m.role == "tool" && shake_tool_output(messages, i, m, o)) changed = true;
    if (!changed) continue;
    ++result.changed;
    if (undo) undo->emplace_back(i, std::move(*original));
  }
  return result;
}

void undo_shake(std::vector<FlatMessage>& messages, ShakeUndo& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (it->first < messages.size()) messages[it->first].message = std::move(it->second);
  undo.clear();
}

std::string head_tail_digest(std::string_view text, std::uint64_t head, std::uint64_t tail) {
  const auto lines = split_lines(text);
  const std::size_t n = lines.size();
  if (head + tail == 0 || n <= head + tail) return std::string(text);
  return join_lines(lines, 0, head) + "\n…\n" + join_lines(lines, n - tail, n);
}

std::string salience_digest(std::string_view text, std::uint64_t head, std::uint64_t tail) {
  const auto lines = split_lines(text);
  const std::size_t n = lines.size();
  if (n <= head + tail) return std::string(text);
  std::vector<bool> mark(n, false);
  for (std::size_t i = 0; i < n; ++i) mark[i] = i < head || i >= n - tail;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < n && matches < kMaxSalienceMatches; ++i) {
    if (!has_failure_word(lines[i])) continue;
    ++matches;
    mark[i] = true;
    if (i > 0) mark[i - 1] = true;
    if (i + 1 < n) mark[i + 1] = true;
  }
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i < n;) {
    if (!mark[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && mark[j]) ++j;
    if (any) out += "\n…\n";
    out += join_lines(lines, i, j);
    any = true;
    i = j;
  }
  return any ? out : std::string(text);
}

bool is_code_signature_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 3) return true;
  if (t.starts_with("export function")) return true;
  static constexpr std::string_view kWords[] = {"fn",   "struct",   "enum",  "trait",     "impl",
                                                "function", "class", "interface", "type", "def"};
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && !is_word_byte(static_cast<unsigned char>(t[i]))) ++i;
    std::size_t j = i;
    while (j < t.size() && is_word_byte(static_cast<unsigned char>(t[j]))) ++j;
    // Only pieces as long as a keyword and starting like one are compared.
    if (j - i >= 2 && j - i <= 9 && std::string_view("fseticd").find(t[i]) != std::string_view::npos) {
      const std::string_view piece = t.substr(i, j - i);
      for (auto w : kWords)
        if (piece == w) return true;
    }
    // A run holding other characters splits at those that are no letter or digit (a fullwidth
    // colon, an arrow), as an ASCII one does.
    if (j > i && std::any_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.begin() + static_cast<std::ptrdiff_t>(j),
                             [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      for (auto word : split_words(t.substr(i, j - i)))
        for (auto w : kWords)
          if (word == w) return true;
    i = j;
  }
  return false;
}

bool has_code_signature_line(std::string_view text) {
  for (auto line : split_lines(text))
    if (is_code_signature_line(line)) return true;
  return false;
}

std::string skeleton_digest(std::string_view text, const std::optional<std::string>& task_id) {
  const auto lines = split_lines(text);
  std::vector<std::string> pieces;
  std::optional<std::size_t> run_start;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_code_signature_line(lines[i])) {
      if (run_start) {
        pieces.push_back(omitted_lines_note(*run_start, i - 1, task_id));
        run_start.reset();
      }
      pieces.push_back(std::string(lines[i]) + " [L" + std::to_string(i + 1) + "]");
    } else if (!run_start) {
      run_start = i;
    }
  }
  if (run_start) pieces.push_back(omitted_lines_note(*run_start, lines.size() - 1, task_id));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace vq::compaction
