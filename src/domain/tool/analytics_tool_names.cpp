// Canonical analytics tool names: an alias table for spellings of merged and renamed tools,
// then the core mapping, then package-qualified forms.
#include "domain/tool/analytics_tool_names.hpp"

#include <array>
#include <optional>
#include <utility>

#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::analytics {
namespace {

struct Alias {
  std::string_view canonical;
  std::initializer_list<std::string_view> spellings;
};

const std::array<Alias, 8>& alias_table() {
  static const std::array<Alias, 8> table = {{
      {"@velquine.core:goal.read",
       {"read_task", "@velquine/core/read_task", "@velquine.core/read_task", "@velquine.core:read_task",
        "@velquine.core:task_graph.get", "plan.read", "plan.get", "plan.ready", "@velquine.core:plan.read",
        "@velquine.core:plan.get", "@velquine.core:plan.ready", "@velquine/core/plan.read", "@velquine/core/plan.get",
        "@velquine/core/plan.ready"}},
      {"@velquine.core:task.read",
       {"task_read", "task.read", "@velquine/core/task.read", "@velquine.core/task.read", "@velquine.core:task.read"}},
      {"@velquine.core:goal.update",
       {"write_task", "@velquine/core/write_task", "@velquine.core/write_task", "@velquine.core:write_task",
        "@velquine.core:task.write", "plan.update", "plan.propose", "plan.claim", "plan.complete",
        "@velquine.core:plan.update", "@velquine.core:plan.propose", "@velquine.core:plan.claim",
        "@velquine.core:plan.complete", "@velquine/core/plan.update", "@velquine/core/plan.propose",
        "@velquine/core/plan.claim", "@velquine/core/plan.complete"}},
      {"@velquine.core:team.member.list",
       {"team_member_list", "@velquine/core/team_member_list", "@velquine.core/team_member_list",
        "@velquine.core:team_member_list", "@velquine/core/team.member.list", "@velquine.core/team.member.list",
        "@velquine.core:team.member.list", "team.member.list"}},
      {"@velquine.core:team.member.add",
       {"team_member_add", "@velquine/core/team_member_add", "@velquine.core/team_member_add",
        "@velquine.core:team_member_add", "@velquine/core/team.member.add", "@velquine.core/team.member.add",
        "@velquine.core:team.member.add", "team.member.add"}},
      {"@velquine.core:team.member.remove",
       {"team_member_remove", "@velquine/core/team_member_remove", "@velquine.core/team_member_remove",
        "@velquine.core:team_member_remove", "@velquine/core/team.member.remove", "@velquine.core/team.member.remove",
        "@velquine.core:team.member.remove", "team.member.remove"}},
      {"@velquine.core:file.read",
       {"file_read", "@velquine/core/file_read", "@velquine.core/file_read", "@velquine.core:file_read",
        "@velquine.core:file.read"}},
      {"@velquine.core:file.write",
       {"file_write", "@velquine/core/file_write", "@velquine.core/file_write", "@velquine.core:file_write",
        "@velquine.core:file.write"}},
  }};
  return table;
}

// The canonical id of a legacy spelling of a merged or renamed core tool, compared after
// trimming; none for any other name.
std::optional<std::string_view> legacy_core_tool_id(std::string_view name) {
  const std::string_view trimmed = trim(name);
  for (const Alias& a : alias_table())
    for (std::string_view s : a.spellings)
      if (s == trimmed) return a.canonical;
  return std::nullopt;
}

std::string replace_all(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

}  // namespace

std::string current_tool_id(std::string_view name) {
  if (auto id = legacy_core_tool_id(name)) return std::string(*id);
  return canonical_builtin_tool_name(name);
}

std::string canonical_analytics_tool_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return "";
  if (auto id = legacy_core_tool_id(trimmed)) return std::string(*id);

  const std::string s = canonical_builtin_tool_name(trimmed);
  if (s == trimmed && s.starts_with('@') && s.find(':') != std::string::npos) return s;
  if (!s.starts_with('@')) return "@velquine.core:" + s;

  const std::string r = s.substr(1);
  if (auto colon = r.find(':'); colon != std::string::npos)
    return "@" + replace_all(r.substr(0, colon), '/', '.') + ":" + r.substr(colon + 1);

  std::vector<std::string_view> parts;
  std::string_view rest = r;
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() == 3) return "@" + std::string(parts[0]) + "." + std::string(parts[1]) + ":" + std::string(parts[2]);
  if (parts.size() == 2) {
    if (parts[0].find('.') != std::string_view::npos) return "@" + std::string(parts[0]) + ":" + std::string(parts[1]);
    return "@" + std::string(parts[0]) + ".core:" + std::string(parts[1]);
  }
  const std::string q = replace_all(r, '/', '.');
  if (auto dot = q.rfind('.'); dot != std::string::npos) return "@" + q.substr(0, dot) + ":" + q.substr(dot + 1);
  return "@velquine.core:" + r;
}

bool is_media_generation_tool(std::string_view name) {
  const std::string t = canonical_analytics_tool_name(name);
  constexpr std::string_view kCore = "@velquine.core:";
  if (!t.starts_with(kCore)) return false;
  const std::string_view rest = std::string_view(t).substr(kCore.size());
  return rest == "image.generate" || rest == "video.generate" || rest == "audio.generate" || rest == "music.generate";
}

}  // namespace vq::analytics
