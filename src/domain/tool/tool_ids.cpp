#include "domain/tool/tool_ids.hpp"

#include <array>
#include <optional>
#include <vector>

#include "common/util/unicode.hpp"

namespace vq {

namespace {

struct Spellings {
  std::string_view canonical;
  std::vector<std::string_view> accepted;
};

// Spellings compared exactly (letter case included).
const std::array<Spellings, 19>& spelling_table() {
  static const std::array<Spellings, 19> table = {{
      {"@velquine.core:shell.run",
       {"@velquine/core/shell.run", "@velquine/core_shell.run", "@velquine.core_shell.run", "@velquine.core:shell",
        "@velquine.core/shell.run", "@velquine/core/shell_run", "@velquine/shell.run", "shell.run", "shell_run",
        "shell"}},
      {"@velquine.core:file.hash_read",
       {"@velquine.core/file.hash_read", "@velquine/core/file.hash_read", "@velquine/core:file.hash_read",
        "file.hash_read", "file_hash_read", "@velquine/core/file_hash_read", "@velquine/core:file_hash_read",
        "@velquine/file.hash_read", "@velquine.core:file.read", "@velquine.core/file.read",
        "@velquine/core/file.read", "@velquine/core:file.read", "file.read", "file_read", "@velquine/core/file_read",
        "@velquine/file.read"}},
      {"@velquine.core:file.write",
       {"@velquine/core/file.write", "@velquine.core/file.write", "@velquine/core/file_write", "@velquine/file.write",
        "file.write", "file_write", "@velquine/core/file.batch_write", "@velquine.core/file.batch_write",
        "@velquine/core:file.batch_write", "@velquine.core:file.batch_write", "@velquine/core/file_batch_write",
        "@velquine/file.batch_write", "file.batch_write", "file_batch_write"}},
      {"@velquine.core:file.hash_patch",
       {"@velquine.core/file.hash_patch", "@velquine/core/file.hash_patch", "@velquine/core:file.hash_patch",
        "file.hash_patch", "file_hash_patch", "@velquine/core/file_hash_patch", "@velquine/core:file_hash_patch",
        "@velquine/file.hash_patch", "@velquine.core:file.patch", "@velquine.core/file.patch",
        "@velquine/core/file.patch", "@velquine/core:file.patch", "file.patch", "file_patch",
        "@velquine/core/file_patch", "@velquine/file.patch"}},
      {"@velquine.core:file.delete",
       {"@velquine/core/file.delete", "@velquine.core/file.delete", "@velquine/core/file_delete",
        "@velquine/file.delete", "file.delete", "file_delete"}},
      {"@velquine.core:file.list",
       {"@velquine/core/file.list", "@velquine.core/file.list", "@velquine/core/file_list", "@velquine/file.list",
        "file.list", "file_list"}},
      {"@velquine.core:file.grep",
       {"@velquine/core/file.grep", "@velquine.core/file.grep", "@velquine/core/file_grep", "@velquine/file.grep",
        "file.grep", "file_grep"}},
      {"@velquine.core:http.search",
       {"@velquine/core/http.search", "@velquine.core/http.search", "@velquine/core/http_search",
        "@velquine/http.search", "http.search", "http_search"}},
      {"@velquine.core:feedback", {"@velquine/core/feedback", "@velquine.core/feedback", "feedback"}},
      {"@velquine.core:capability.propose",
       {"@velquine/core/capability.propose", "@velquine.core/capability.propose",
        "@velquine/core/file.propose_capability", "capability.propose", "file.propose_capability"}},
      {"@velquine.core:openui.read",
       {"@velquine/core/openui.read", "@velquine.core/openui.read", "@velquine/core:openui.read", "openui.read",
        "@velquine/core/openui.list", "@velquine.core/openui.list", "@velquine/core:openui.list", "openui.list",
        "@velquine/core/openui.schema", "@velquine.core/openui.schema", "@velquine/core:openui.schema",
        "openui.schema"}},
      {"@velquine.core:skill.read",
       {"@velquine/core/skill.read", "@velquine.core/skill.read", "@velquine/core:skill.read", "skill.read",
        "@velquine.core:skill.search", "@velquine/core/skill.search", "@velquine.core/skill.search",
        "@velquine/core:skill.search", "skill.search", "skill_search", "@velquine.core:skill.load",
        "@velquine/core/skill.load", "@velquine.core/skill.load", "@velquine/core:skill.load", "skill.load",
        "skill_load"}},
      {"@velquine.core:skill.reload",
       {"@velquine/core/skill.reload", "@velquine.core/skill.reload", "@velquine.core:skill.reload", "skill.reload",
        "skill_reload"}},
      {"@velquine.core:tool.search",
       {"@velquine/core/tool.search", "@velquine.core/tool.search", "@velquine/core:tool.search", "tool.search",
        "tool_search"}},
      {"@velquine.core:tool.invoke",
       {"@velquine/core/tool.invoke", "@velquine.core/tool.invoke", "@velquine/core:tool.invoke", "tool.invoke",
        "tool_invoke"}},
      {"@velquine.core:video.model_list",
       {"@velquine/core/video.model_list", "@velquine.core/video.model_list", "video.model_list",
        "video_model_list"}},
      {"@velquine.core:task.list",
       {"@velquine/core/task.list", "@velquine.core/task.list", "task.list", "task_list"}},
      {"@velquine.core:task.read",
       {"@velquine/core/task.read", "@velquine.core/task.read", "task.read", "task_read"}},
      {"@velquine.core:task.wait",
       {"@velquine/core/task.wait", "@velquine.core/task.wait", "task.wait", "task_wait"}},
  }};
  return table;
}

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// "browser_click", "@velquine/core/browser.snapshot", ... → "@velquine.core:browser.<action>".
std::optional<std::string> browser_spelling(std::string_view name) {
  for (std::string_view prefix : {"@velquine/core/", "@velquine.core/", "@velquine/core:", "@velquine.core:",
                                  "velquine.core/"}) {
    if (strip_prefix(name, prefix)) break;
  }
  if (!strip_prefix(name, "browser.") && !strip_prefix(name, "browser_")) return std::nullopt;
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  }
  if (name == "text" || name == "snapshot") name = "read";
  return "@velquine.core:browser." + std::string(name);
}

}  // namespace

std::string canonical_builtin_tool_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (auto browser = browser_spelling(trimmed)) return *std::move(browser);
  for (const Spellings& row : spelling_table()) {
    for (std::string_view accepted : row.accepted) {
      if (accepted == trimmed) return std::string(row.canonical);
    }
  }
  return std::string(trimmed);
}

}  // namespace vq
