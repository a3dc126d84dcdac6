#include "biz/compaction/soft_compact.hpp"

#include <nlohmann/json.hpp>

#include "biz/compaction/message_inspection.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::compaction {

namespace {

struct FileOperation {
  std::optional<std::size_t> result_index;
  std::string call_id;
  std::string target;
  std::size_t episode = 0;
  char kind = 0;
  bool full_read = false;
};

bool argument_is_blank(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (it->is_string()) return trim(it->get_ref<const std::string&>()).empty();
  return false;
}

std::uint32_t supersede_reads(std::vector<FlatMessage>& messages, std::size_t tail) {
  const auto episodes = split_episode_bounds(messages, messages.size());
  std::vector<std::size_t> episode_of(messages.size(), 0);
  for (std::size_t e = 0; e < episodes.size(); ++e)
    for (std::size_t i = episodes[e].start; i < episodes[e].end; ++i) episode_of[i] = e;

  std::vector<FileOperation> ops;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    for (const auto& call : messages[m].message.toolCalls) {
      const char kind = file_operation_kind(call.name);
      if (!kind) continue;
      auto target = file_operation_target(call.arguments);
      if (!target) continue;
      FileOperation op;
      for (std::size_t r = m + 1; r < messages.size(); ++r)
        if (messages[r].message.role == "tool" && messages[r].message.toolCallId == call.id) {
          op.result_index = r;
          break;
        }
      op.call_id = call.id;
      op.target = std::move(*target);
      op.episode = episode_of[m];
      op.kind = kind;
      if (kind == 'R') {
        const auto args = vq::json::parse_value_or_discarded(call.arguments);
        op.full_read = !args.is_object() || (argument_is_blank(args, "offset") && argument_is_blank(args, "limit") &&
                                             argument_is_blank(args, "startLine") && argument_is_blank(args, "endLine"));
      }
      ops.push_back(std::move(op));
    }
  }
  auto reference = [&](const FileOperation& s) {
    if (s.result_index)
      if (auto id = extract_task_id(messages[*s.result_index].message.content)) return *id;
    return s.call_id;
  };
  std::uint32_t changes = 0;
  for (std::size_t r = 0; r < ops.size(); ++r) {
    const auto& read = ops[r];
    if (read.kind != 'R' || !read.result_index || *read.result_index >= tail) continue;
    const FileOperation* ender = nullptr;
    const FileOperation* patch = nullptr;
    for (std::size_t s = r + 1; s < ops.size(); ++s) {
      const auto& op = ops[s];
      if (op.target != read.target || op.episode <= read.episode) continue;
      if (op.kind == 'R') {
        if (op.full_read) {
          ender = &op;
          break;
        }
      } else if (op.kind == 'P') {
        patch = &op;
      } else if (op.kind == 'W') {
        ender = &op;
        break;
      }
    }
    std::string text;
    bool marker = false;
    if (ender) {
      text = "[superseded by newer file operation in " + reference(*ender) + "]";
      marker = true;
    } else if (patch) {
      text = "[note: file later patched in " + reference(*patch) + "]";
    } else {
      continue;
    }
    std::string& content = messages[*read.result_index].message.content;
    if (content == text || contains(content, text)) continue;
    content = marker ? text : content + "\n" + text;
    ++changes;
  }
  return changes;
}

// (tool name, key value) of the call behind result `i`, or none.
std::optional<std::string> dead_end_key(const std::vector<FlatMessage>& messages, std::size_t i,
                                        const std::string& name) {
  const auto& m = messages[i].message;
  if (!m.toolCallId) return std::nullopt;
  const auto* call = find_tool_call_by_id(messages, i, *m.toolCallId);
  if (!call) return std::nullopt;
  const auto args = vq::json::parse_value_or_discarded(call->arguments);
  if (!args.is_object()) return std::nullopt;
  auto string_member = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  for (std::string_view suffix :
       {"file.read", "file.hash_read", "file.write", "file.batch_write", "file.patch", "file.hash_patch"})
    if (name.ends_with(suffix)) return string_member({"path", "filePath", "file"});
  if (contains(name, "shell")) {
    auto it = args.find("command");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string_view command = it->get_ref<const std::string&>();
    command = command.substr(0, command.find_first_of(";\n"));
    command = command.substr(0, command.find("&&"));
    return std::string(trim(command));
  }
  if (contains(name, "search") || contains(name, "grep")) return string_member({"pattern", "query", "regex"});
  return std::nullopt;
}

std::uint32_t fold_dead_ends(std::vector<FlatMessage>& messages, std::size_t limit) {
  std::uint32_t changes = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    auto& m = messages[i].message;
    if (m.role != "tool") continue;
    const auto name = tool_result_name(messages, i);
    if (!name) continue;
    if (m.content.starts_with("[folded dead-end]") || !is_dead_end_output(m.content)) continue;
    const auto key = dead_end_key(messages, i, *name);
    if (!key) continue;
    bool fold = false;
    for (std::size_t j = i + 1; j < messages.size(); ++j) {
      if (messages[j].message.role != "tool" || tool_result_name(messages, j) != name) continue;
      if (dead_end_key(messages, j, *name) != key) continue;
      if (!is_dead_end_output(messages[j].message.content)) {
        fold = true;
        break;
      }
    }
    if (!fold) continue;
    std::string summary;
    bool found = false;
    for (auto line : split_lines(m.content)) {
      const std::string lower = ascii_lower(trim_start(line));
      if (lower.starts_with("error:") || lower.starts_with("panic") || lower.starts_with("[error]")) {
        summary = std::string(trim(line));
        found = true;
        break;
      }
    }
    if (!found) summary = first_nonblank_line(m.content);
    std::string next = "[folded dead-end] " + cut_with_ellipsis(summary, 160);
    if (auto task = extract_task_id(m.content))
      next += "\n[recover: @velquine.core:task.read(" + task_id_object(*task) + ")]";
    m.content = std::move(next);
    ++changes;
  }
  return changes;
}

std::uint32_t prune_thoughts(std::vector<FlatMessage>& messages, std::size_t limit) {
  std::uint32_t changes = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    auto& m = messages[i].message;
    if (m.role != "assistant") continue;
    bool changed = false;
    if (m.replayState) {
      m.replayState.reset();
      changed = true;
    }
    if (omit_thought_blocks(m.content, std::nullopt)) changed = true;
    if (changed) ++changes;
  }
  return changes;
}

}  // namespace

bool is_dead_end_output(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "[]" || t == "\"\"" || t == "null") return true;
  // Lower-cased in full: the 160-character window is counted on the lower-cased text.
  const std::string l = to_lower(t);
  if (contains(l, "no matches") || contains(l, "no results") || contains(l, "0 results") || contains(l, "not found") ||
      l.starts_with("[error") || contains(l, "\"error\""))
    return true;
  const std::string head(truncate_chars(l, 160));
  return contains(head, "error") || contains(head, "failed") || contains(head, "failure");
}

std::uint32_t soft_compact_messages(std::vector<FlatMessage>& messages, const SoftCompactParams& params,
                                    std::size_t tail) {
  const std::size_t limit = std::min(tail, messages.size());
  std::uint32_t changes = 0;
  if (params.supersede_reads) changes += supersede_reads(messages, tail);
  if (params.fold_dead_ends) changes += fold_dead_ends(messages, limit);
  if (params.prune_old_thoughts) changes += prune_thoughts(messages, limit);
  return changes;
}

}  // namespace vq::compaction
