#include "domain/tool/tool_ids.hpp"

#include <algorithm>
#include <array>
#include <set>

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

}  // namespace

std::string canonical_builtin_tool_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (auto browser = canonical_browser_tool_id(trimmed)) return *std::move(browser);
  for (const Spellings& row : spelling_table()) {
    for (std::string_view accepted : row.accepted) {
      if (accepted == trimmed) return std::string(row.canonical);
    }
  }
  return std::string(trimmed);
}

std::optional<std::string> canonical_browser_tool_id(std::string_view name) {
  for (std::string_view prefix : {"@velquine/core/", "@velquine.core/", "@velquine/core:", "@velquine.core:",
                                  "velquine.core/"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (!name.starts_with("browser.") && !name.starts_with("browser_")) return std::nullopt;
  std::string_view action = name.substr(8);
  if (action.empty()) return std::nullopt;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  }
  if (action == "text" || action == "snapshot") action = "read";
  return "@velquine.core:browser." + std::string(action);
}

std::string normalize_dotted_name(std::string_view name) {
  std::string out(trim(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/' || c == ':' || c == '_') c = '.';
  }
  return out;
}

std::string underscore_form(std::string_view group_action) {
  std::string out(group_action);
  if (const auto dot = out.find('.'); dot != std::string::npos) out[dot] = '_';
  return out;
}

void ToolFormTable::add(std::string_view form, std::string_view group_action) {
  forms_.emplace(std::string(form), "@velquine.core:" + std::string(group_action));
}

void ToolFormTable::add(std::string_view name, std::initializer_list<std::string_view> prefixes,
                        std::string_view group_action, bool bare) {
  if (bare) add(name, group_action);
  for (std::string_view prefix : prefixes) add(std::string(prefix) + std::string(name), group_action);
}

std::optional<std::string_view> ToolFormTable::find(std::string_view form) const {
  const auto it = forms_.find(form);
  if (it == forms_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> ToolFormTable::canonical_ids() const {
  std::set<std::string> ids;
  for (const auto& [form, id] : forms_) ids.insert(id);
  return {ids.begin(), ids.end()};
}

const ToolFormTable& composite_tool_forms() {
  static const ToolFormTable table = [] {
    constexpr std::string_view A = "@velquine/core/";
    constexpr std::string_view B = "@velquine.core/";
    constexpr std::string_view C = "@velquine/core:";
    constexpr std::string_view D = "@velquine.core:";
    constexpr std::string_view E = "@velquine/";
    constexpr std::string_view F = "@velquine.core_";
    constexpr std::string_view G = "@velquine/core_";
    constexpr std::array<std::string_view, 11> kBrowser = {
        "browser.open",  "browser.read",   "browser.goto",   "browser.click",      "browser.type", "browser.press",
        "browser.upload", "browser.scroll", "browser.screenshot", "browser.close", "browser.tabs"};
    constexpr std::array<std::string_view, 12> kUnderscoredBare = {
        "connector.list",  "connector.read",   "connector.events", "connector.attach_stream",
        "schedule.list",   "schedule.upsert",  "schedule.remove",  "schedule.trigger",
        "schedule.runs",   "task.list",        "task.read",        "task.wait"};
    constexpr std::array<std::string_view, 28> kOthers = {
        "shell.run",      "file.hash_read",   "file.write",         "file.hash_patch",      "file.delete",
        "file.list",      "file.grep",        "http.search",        "feedback",             "capability.propose",
        "agent.profile.read", "agent.profile.update", "agent.memory.read", "agent.memory.write", "openui.read",
        "skill.read",     "ask",              "agent.list",         "agent.recruit",        "event.emit",
        "work.read",      "work.mutate",      "goal.read",          "goal.update",          "image.generate",
        "video.generate", "audio.generate",   "music.generate"};
    ToolFormTable t;
    // Every id bare and behind A and B; these three never bare (too generic for a model to mean them).
    auto base = [&](std::string_view n) {
      t.add(n, {A, B}, n, n != "agent.list" && n != "agent.recruit" && n != "event.emit");
    };
    for (auto n : kOthers) base(n);
    for (auto n : kUnderscoredBare) base(n);
    for (auto n : kBrowser) base(n);

    for (auto form : {"shell", "@velquine.core:shell", "shell_run", "@velquine/core/shell_run"}) t.add(form, "shell.run");
    t.add("shell.run", {E, F, G}, "shell.run", false);
    // The hashed file tools under their short and their own names.
    for (auto [id, short_name] : {std::pair{"file.hash_read", "file.read"}, std::pair{"file.hash_patch", "file.patch"}}) {
      t.add(short_name, {A, B, C, D, E}, id);
      t.add(underscore_form(short_name), {A}, id);
      t.add(id, {C, D, E}, id, false);
      t.add(underscore_form(id), {A, C}, id);
    }
    t.add("file.write", {E}, "file.write", false);
    t.add("file_write", {A}, "file.write");
    t.add("file.batch_write", {A, B, C, D, E}, "file.write");
    t.add("file_batch_write", {A}, "file.write");
    for (auto id : {"file.delete", "file.list", "file.grep", "http.search"}) {
      t.add(id, {E}, id, false);
      t.add(underscore_form(id), {A}, id);
    }
    t.add("file.propose_capability", {A}, "capability.propose");
    for (auto form : {"agent.memory.get", "agent.memory.list", "agent.memory.delete"}) t.add(form, {A, B}, "agent.memory.read");
    for (auto form : {"agent.memory.save", "agent.memory.update"}) t.add(form, {A, B}, "agent.memory.write");
    for (auto form : {"openui.list", "openui.schema"}) t.add(form, {A, B}, "openui.read");
    for (auto form : {"skill.load", "skill.search"}) t.add(form, {A, B, D}, "skill.read");
    t.add("list_agents", {A}, "agent.list");
    t.add("recruit_agent", {A}, "agent.recruit");
    for (auto id : kUnderscoredBare) t.add(underscore_form(id), id);
    for (auto id : kBrowser) {
      const bool bare = id == "browser.read" || id == "browser.upload" || id == "browser.tabs";
      t.add(underscore_form(id), {A}, id, bare);
    }
    return t;
  }();
  return table;
}

std::string composite_normalize_tool_id(std::string_view name, const std::vector<std::string_view>& defined) {
  const std::string_view trimmed = trim(name);
  const std::string candidate(composite_tool_forms().find(trimmed).value_or(trimmed));
  if (std::find(defined.begin(), defined.end(), candidate) != defined.end()) return candidate;
  const std::string dotted = normalize_dotted_name(candidate);
  for (std::string_view id : defined) {
    if (normalize_dotted_name(id) == dotted) return std::string(id);
  }
  return candidate;
}

}  // namespace vq
