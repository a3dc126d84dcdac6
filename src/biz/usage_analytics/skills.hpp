#pragma once
// Skill usage of the dashboard. Skills reach analytics as references in many shapes (bound
// skill keys of agents, "skill://" links and "/skills/" paths in tool texts, plain names);
// the text rules here make them comparable, find the skills each recorded call used, and
// aggregate those usages into the "bySkill" rows and the recent skill calls.
//
//   auto usages = collect_skill_usages(calls, catalog);
//   json rows = compute_skill_breakdown(usages, catalog);   // one row per skill
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "biz/usage_analytics/catalog.hpp"
#include "infra/analytics_store/analytics_records.hpp"

namespace vq::analytics {

// The package-qualified key of a reference: "pdf" -> "@velquine.core:pdf", "@acme/pdf" ->
// "@acme.core:pdf", "@acme.tools/pdf" -> "@acme.tools:pdf", "@a/b/c" -> "@a.b:c".
std::string canonical_skill_key(std::string_view reference);
// The part after the last "/" or ":" (the whole reference when it holds neither).
std::string skill_ref_name(std::string_view reference);
// At least 2 bytes of ASCII letters, digits, "-" and "_", one letter at least, not "skills".
bool is_plausible_skill_name(std::string_view name);
// Trimmed, lower-cased, "-" replaced by "_": equal forms name the same skill.
std::string normalize_skill_name(std::string_view name);
// The references after every "skill://" and every "/skills/" of a text, in order.
std::vector<std::string> scan_skill_uri_refs(std::string_view text);
std::vector<std::string> scan_skill_path_refs(std::string_view text);

// Display names of the catalogue's agents that bind the skill (normalised name), each once.
std::vector<std::string> agents_binding_skill(const UsageAnalyticsCatalog& catalog, std::string_view normalized);
// The skill id a reference is counted under: the best-ranked known skill of the same name
// (extension package over core over bare name over local copy), else its canonical key.
std::string resolve_skill_id(std::string_view reference, const UsageAnalyticsCatalog& catalog);
bool text_pair_contains(std::string_view needle, std::string_view second, std::string_view text);

inline constexpr std::string_view kSkillReadTrigger = "规程读取/脚本";
inline constexpr std::string_view kBoundSkillTrigger = "绑定技能执行";

struct SkillUsage {
  std::string id;  // "<call id>:<skill id>"
  std::int64_t timestamp_unix_ms = 0;
  std::string skill_id, skill_name, trigger_kind, agent_id, agent_name, session_id;
  std::int64_t duration_ms = 0;
  bool success = false;
  bool operator==(const SkillUsage&) const = default;
};

SkillUsage build_skill_usage(const AnalyticsCallRecord& call, std::string_view reference, std::string_view trigger_kind,
                             bool success, std::int64_t duration_ms, const UsageAnalyticsCatalog& catalog);
// Per call: at most one usage per tool call (the skill its texts or skill-tool arguments name)
// and one per bound skill of the call's agent that the call mentions; a skill once per call.
std::vector<SkillUsage> collect_skill_usages(const std::vector<AnalyticsCallRecord>& calls,
                                             const UsageAnalyticsCatalog& catalog);

nlohmann::json compute_skill_breakdown(const std::vector<SkillUsage>& usages, const UsageAnalyticsCatalog& catalog);
nlohmann::json select_recent_skill_calls(const std::vector<SkillUsage>& usages);
// The overview's seven skill members ("skillCallTotal" ... "boundSkillCount").
void put_skill_statistics(nlohmann::json& overview, const std::vector<SkillUsage>& usages,
                          const UsageAnalyticsCatalog& catalog);

}  // namespace vq::analytics
