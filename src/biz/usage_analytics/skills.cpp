// Skill references, skill usages of recorded calls, and the dashboard's skill views.
#include "biz/usage_analytics/skills.hpp"
#include "common/json/read.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/util/unicode.hpp"

namespace vq::analytics {
namespace {

using nlohmann::json;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }
bool is_uri_char(char c) { return is_name_char(c) || c == '.' || c == ':' || c == '@'; }

template <class Accept>
std::vector<std::string> scan_after(std::string_view text, std::string_view marker, Accept accept, bool trim_run) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    std::size_t end = begin;
    while (end < text.size() && accept(text[end])) ++end;
    std::string_view run = text.substr(begin, end - begin);
    if (trim_run) run = trim(run);
    if (!run.empty()) out.emplace_back(run);
  }
  return out;
}

// Lower ranks win: a package-qualified extension id, then the core id, a bare name, a local copy.
int skill_rank(std::string_view id) {
  if (id.starts_with("@local.")) return 3;
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return 2;
  return id.substr(0, colon) == "@velquine.core" ? 1 : 0;
}

bool better_skill_id(std::string_view a, std::string_view b) {
  const int ra = skill_rank(a), rb = skill_rank(b);
  return ra != rb ? ra < rb : a < b;
}

std::string skill_key(std::string_view id) { return normalize_skill_name(skill_ref_name(id)); }

const std::string* skill_display_name(const UsageAnalyticsCatalog& c, const std::string& key) {
  auto it = c.skill_names.find(key);
  return it == c.skill_names.end() ? nullptr : &it->second;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// The skill a skill tool's arguments name ("skill_id", "skillId", "id", "name" or "skill",
// a text or an object carrying one).
std::optional<std::string> skill_named_by_arguments(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto text_of = [](const json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    const std::string_view t = trim(v.get_ref<const std::string&>());
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
  };
  for (const char* key : {"skill_id", "skillId", "id", "name", "skill"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (auto t = text_of(*it)) return t;
    if (it->is_object())
      for (const char* inner : {"id", "name", "skillId", "skill_id"})
        if (auto in = it->find(inner); in != it->end())
          if (auto t = text_of(*in)) return t;
  }
  return std::nullopt;
}

// The skill one tool call refers to: the first reference in its texts (or its arguments, for a
// skill tool) that resolves to a plausible skill; else a known skill key its texts contain.
std::optional<std::string> tool_call_skill(const AnalyticsToolCallRecord& t, const UsageAnalyticsCatalog& c) {
  std::string text = t.tool_name;
  text += '\n';
  text += t.evidence;
  text += '\n';
  text += t.error;
  std::vector<std::string> candidates = scan_skill_uri_refs(text);
  for (auto& p : scan_skill_path_refs(text)) candidates.push_back(std::move(p));
  const std::string_view tool = trim(t.tool_name);
  if (tool.ends_with("skill.recall") || tool.ends_with("skill.read") || tool.ends_with("skill.load")) {
    const json args = vq::json::parse_value_or_discarded(t.evidence);
    if (!args.is_discarded())
      if (auto named = skill_named_by_arguments(args)) candidates.push_back(std::move(*named));
  }
  for (const auto& candidate : candidates) {
    std::string id = resolve_skill_id(candidate, c);
    if (is_plausible_skill_name(skill_ref_name(id))) return id;
  }
  for (const auto& [key, name] : c.skill_names)
    if (is_plausible_skill_name(skill_ref_name(key)) && text.find(key) != std::string::npos)
      return resolve_skill_id(key, c);
  return std::nullopt;
}

bool tool_mentions(const AnalyticsToolCallRecord& t, const std::string& id, const std::string& name) {
  return text_pair_contains(id, name, t.tool_name) || text_pair_contains(id, name, t.error) ||
         text_pair_contains(id, name, t.evidence);
}

// How long a bound skill ran in a call: its longest mentioning tool call, else the call's tool
// time (bounded by the call's own duration).
std::int64_t bound_skill_duration(const AnalyticsCallRecord& call, const std::string& id, const std::string& name) {
  std::optional<std::int64_t> longest;
  for (const auto& t : call.tools)
    if (t.duration_ms >= 1 && tool_mentions(t, id, name)) longest = std::max(longest.value_or(0), t.duration_ms);
  if (longest) return *longest;
  if (call.tools.empty()) return 0;
  std::int64_t w = 0;
  for (const auto& t : call.tools) w = sat_add(w, std::max<std::int64_t>(t.duration_ms, 0));
  if (w < 1) return 0;
  return call.duration_ms > 0 ? std::min(w, call.duration_ms) : w;
}

struct UsageSums {
  std::uint64_t calls = 0, successes = 0;
  std::int64_t duration = 0;
  void add(const SkillUsage& u) {
    ++calls;
    if (u.success) ++successes;
    duration = sat_add(duration, std::max<std::int64_t>(u.duration_ms, 0));
  }
  std::uint64_t errors() const { return calls - successes; }
};

}  // namespace

std::string canonical_skill_key(std::string_view reference) {
  const std::string_view t = trim(reference);
  if (t.empty()) return {};
  if (!t.starts_with('@')) return "@velquine.core:" + std::string(t);
  const std::string_view r = t.substr(1);
  if (const auto colon = r.find(':'); colon != std::string_view::npos) {
    std::string package(r.substr(0, colon));
    std::replace(package.begin(), package.end(), '/', '.');
    return "@" + package + ":" + std::string(r.substr(colon + 1));
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = r.find('/', start);
    parts.push_back(r.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const auto s = [](std::string_view v) { return std::string(v); };
  if (parts.size() == 3) return "@" + s(parts[0]) + "." + s(parts[1]) + ":" + s(parts[2]);
  if (parts.size() == 2) {
    const bool scoped = parts[0].find('.') != std::string_view::npos;
    return "@" + s(parts[0]) + (scoped ? ":" : ".core:") + s(parts[1]);
  }
  return "@velquine.core:" + s(r);
}

std::string skill_ref_name(std::string_view reference) {
  const auto at = reference.find_last_of("/:");
  return std::string(at == std::string_view::npos ? reference : reference.substr(at + 1));
}

bool is_plausible_skill_name(std::string_view name) {
  if (name.size() < 2 || name == "skills") return false;
  return std::all_of(name.begin(), name.end(), is_name_char) && std::any_of(name.begin(), name.end(), is_ascii_letter);
}

std::string normalize_skill_name(std::string_view name) {
  std::string out = to_lower(trim(name));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::vector<std::string> scan_skill_uri_refs(std::string_view text) {
  return scan_after(text, "skill://", is_uri_char, true);
}

std::vector<std::string> scan_skill_path_refs(std::string_view text) {
  return scan_after(text, "/skills/", is_name_char, false);
}

std::vector<std::string> agents_binding_skill(const UsageAnalyticsCatalog& catalog, std::string_view normalized) {
  std::vector<std::string> out;
  for (const auto& [id, agent] : catalog.agents)
    if (std::any_of(agent.skills.begin(), agent.skills.end(),
                    [&](const std::string& key) { return skill_key(key) == normalized; }))
      out.push_back(agent.name);
  return out;
}

std::string resolve_skill_id(std::string_view reference, const UsageAnalyticsCatalog& catalog) {
  std::string key = canonical_skill_key(reference);
  const std::string wanted = skill_key(key);
  const std::string* best = nullptr;
  auto consider = [&](const std::string& candidate) {
    if (skill_key(candidate) != wanted) return;
    if (!best || better_skill_id(candidate, *best)) best = &candidate;
  };
  for (const auto& [id, agent] : catalog.agents)
    for (const auto& bound : agent.skills) consider(bound);
  for (const auto& [name, display] : catalog.skill_names) consider(name);
  return best ? *best : key;
}

bool text_pair_contains(std::string_view needle, std::string_view second, std::string_view text) {
  return text.find(needle) != std::string_view::npos ||
         (!second.empty() && text.find(second) != std::string_view::npos);
}

SkillUsage build_skill_usage(const AnalyticsCallRecord& call, std::string_view reference, std::string_view trigger_kind,
                             bool success, std::int64_t duration_ms, const UsageAnalyticsCatalog& catalog) {
  SkillUsage u;
  u.skill_id = resolve_skill_id(reference, catalog);
  const std::string name = skill_ref_name(u.skill_id);
  if (const std::string* shown = skill_display_name(catalog, u.skill_id)) {
    u.skill_name = *shown;
  } else if (const std::string* by_name = skill_display_name(catalog, name)) {
    u.skill_name = *by_name;
  } else {
    u.skill_name = name;
  }
  u.id = call.id + ":" + u.skill_id;
  u.timestamp_unix_ms = call.timestamp_unix_ms;
  u.trigger_kind = std::string(trigger_kind);
  u.agent_id = call.agent_id;
  u.agent_name = call.agent_name;
  u.session_id = call.session_id;
  u.duration_ms = std::max<std::int64_t>(duration_ms, 0);
  u.success = success;
  return u;
}

std::vector<SkillUsage> collect_skill_usages(const std::vector<AnalyticsCallRecord>& calls,
                                             const UsageAnalyticsCatalog& catalog) {
  std::vector<SkillUsage> out;
  for (const auto& call : calls) {
    std::set<std::string> seen;
    for (const auto& t : call.tools) {
      auto skill = tool_call_skill(t, catalog);
      if (!skill || !seen.insert(*skill).second) continue;
      out.push_back(build_skill_usage(call, *skill, kSkillReadTrigger, t.success, t.duration_ms, catalog));
    }
    auto agent = catalog.agents.find(call.agent_id);
    if (agent == catalog.agents.end()) continue;
    for (const auto& key : agent->second.skills) {
      const std::string id = resolve_skill_id(key, catalog);
      if (seen.contains(id)) continue;
      const std::string name = skill_ref_name(id);
      const bool mentioned = text_pair_contains(id, name, call.purpose) || text_pair_contains(id, name, call.id) ||
                             std::any_of(call.tools.begin(), call.tools.end(),
                                         [&](const auto& t) { return tool_mentions(t, id, name); });
      if (!mentioned) continue;
      seen.insert(id);
      out.push_back(build_skill_usage(call, id, kBoundSkillTrigger, call.outcome != "error",
                                      bound_skill_duration(call, id, name), catalog));
    }
  }
  return out;
}

json compute_skill_breakdown(const std::vector<SkillUsage>& usages, const UsageAnalyticsCatalog& catalog) {
  std::map<std::string, std::vector<const SkillUsage*>> groups;
  for (const auto& u : usages) groups[skill_key(u.skill_id)].push_back(&u);
  json rows = json::array();
  for (const auto& [key, group] : groups) {
    const std::string* skill_id = &group.front()->skill_id;
    std::set<std::string> agents;
    UsageSums sums;
    for (const SkillUsage* u : group) {
      if (better_skill_id(u->skill_id, *skill_id)) skill_id = &u->skill_id;
      if (!u->agent_name.empty()) agents.insert(u->agent_name);
      sums.add(*u);
    }
    json bound = agents.empty() ? json(agents_binding_skill(catalog, key)) : json(agents);
    const std::string* name = skill_display_name(catalog, *skill_id);
    if (!name) name = skill_display_name(catalog, key);
    json row = json::object();
    row["skillId"] = *skill_id;
    row["skillName"] = name ? *name : group.front()->skill_name;
    row["boundAgentCount"] = bound.size();
    row["boundAgents"] = std::move(bound);
    row["callCount"] = sums.calls;
    row["successCount"] = sums.successes;
    row["errorCount"] = sums.errors();
    row["errorRate"] = static_cast<double>(sums.errors()) / static_cast<double>(sums.calls);
    row["avgDurationMs"] = sums.duration / static_cast<std::int64_t>(sums.calls);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["callCount"].get<std::uint64_t>() > b["callCount"].get<std::uint64_t>();
  });
  return rows;
}

json select_recent_skill_calls(const std::vector<SkillUsage>& usages) {
  std::vector<const SkillUsage*> order;
  order.reserve(usages.size());
  for (const auto& u : usages) order.push_back(&u);
  std::stable_sort(order.begin(), order.end(), [](const SkillUsage* a, const SkillUsage* b) {
    return a->timestamp_unix_ms != b->timestamp_unix_ms ? a->timestamp_unix_ms > b->timestamp_unix_ms : a->id > b->id;
  });
  if (order.size() > 50) order.resize(50);
  json out = json::array();
  for (const SkillUsage* u : order)
    out.push_back({{"id", u->id},
                   {"timestampUnixMs", u->timestamp_unix_ms},
                   {"skillId", u->skill_id},
                   {"skillName", u->skill_name},
                   {"triggerKind", u->trigger_kind},
                   {"agentName", u->agent_name},
                   {"sessionId", u->session_id},
                   {"status", u->success ? "success" : "error"},
                   {"durationMs", std::max<std::int64_t>(u->duration_ms, 0)}});
  return out;
}

void put_skill_statistics(json& o, const std::vector<SkillUsage>& usages, const UsageAnalyticsCatalog& catalog) {
  UsageSums sums;
  std::set<std::string> active, bound;
  for (const auto& u : usages) {
    sums.add(u);
    active.insert(skill_key(u.skill_id));
  }
  for (const auto& [id, agent] : catalog.agents)
    for (const auto& key : agent.skills) bound.insert(skill_key(key));
  const bool none = sums.calls == 0;
  o["skillCallTotal"] = sums.calls;
  o["skillSuccessCount"] = sums.successes;
  o["skillErrorCount"] = sums.errors();
  o["skillErrorRate"] = none ? json(nullptr) : json(static_cast<double>(sums.errors()) / static_cast<double>(sums.calls));
  o["skillAvgDurationMs"] = none ? json(nullptr) : json(sums.duration / static_cast<std::int64_t>(sums.calls));
  o["activeSkillCount"] = active.size();
  o["boundSkillCount"] = bound.size();
}

}  // namespace vq::analytics
