#include "biz/team_knowledge/knowledge_section.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "biz/model/prompts.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/team/knowledge_repository.hpp"
#include "domain/team/knowledge_rules.hpp"

namespace vq::team_knowledge {
namespace {

constexpr std::string_view kLogTarget = "velquined_biz::team_knowledge";

bool role_matches(std::string_view scope, std::string_view role) {
  return ascii_iequals(scope, role) || to_lower(scope) == to_lower(role);
}

std::optional<std::string> trimmed_text(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string t(trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string build_team_knowledge_section(team::TeamKnowledgeRepository& repo, std::string_view team_id,
                                         const std::optional<std::string>& member_role) {
  std::vector<team::TeamKnowledgeDoc> docs;
  try {
    docs = repo.list_docs(team_id, {});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "failed to list team knowledge docs for prompt", {{"team_id", team_id}, {"error", e.what()}});
    return {};
  }
  const std::string_view role = member_role ? trim(*member_role) : std::string_view();
  std::vector<const team::TeamKnowledgeDoc*> standing;
  std::vector<const team::TeamKnowledgeDoc*> catalogue;
  for (const auto& d : docs) {
    if (!role.empty() && d.role_scope) {
      const auto scope = trim(*d.role_scope);
      if (!scope.empty() && !role_matches(scope, role)) continue;
    }
    (d.load_mode == team::KnowledgeLoadMode::Always ? standing : catalogue).push_back(&d);
  }
  std::stable_sort(standing.begin(), standing.end(), [](auto* a, auto* b) {
    if (a->updated_at_ms != b->updated_at_ms) return a->updated_at_ms > b->updated_at_ms;
    return a->doc_id < b->doc_id;
  });
  std::stable_sort(catalogue.begin(), catalogue.end(), [](auto* a, auto* b) {
    const bool a_sop = a->kind == team::KnowledgeKind::Sop;
    const bool b_sop = b->kind == team::KnowledgeKind::Sop;
    if (a_sop != b_sop) return a_sop;
    if (a->hit_count != b->hit_count) return a->hit_count > b->hit_count;
    if (a->updated_at_ms != b->updated_at_ms) return a->updated_at_ms > b->updated_at_ms;
    return a->doc_id < b->doc_id;
  });

  std::string always_section;
  std::size_t total = 0;
  for (const auto* listed : standing) {
    std::optional<team::TeamKnowledgeDoc> doc;
    try {
      doc = repo.get_doc(team_id, listed->doc_id);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "failed to load always-load team knowledge doc",
                {{"team_id", team_id}, {"doc_id", listed->doc_id}, {"error", e.what()}});
      continue;
    }
    if (!doc) continue;
    // A later, smaller document may still fit when a larger one does not.
    if (total + doc->content_md.size() > team::kAlwaysLoadBudgetBytes) continue;
    total += doc->content_md.size();
    always_section += always_section.empty() ? "## 常驻总则\n" : "\n\n";
    always_section += "### [" + doc->doc_id + "@v" + std::to_string(doc->current_version) + "] " + doc->title +
                      "\n" + doc->content_md;
  }
  if (!always_section.empty()) always_section += "\n\n";

  std::string catalog_section;
  for (const auto* d : catalogue) {
    catalog_section += catalog_section.empty() ? "## 按需目录\n" : "\n";
    const auto trigger = trim(d->trigger_summary);
    catalog_section += "- [" + d->doc_id + "@v" + std::to_string(d->current_version) + "] (" +
                       std::string(team::to_string(d->kind)) + ") " + d->title + " — 适用：" +
                       (trigger.empty() ? std::string("通用参考") : std::string(trigger));
  }
  if (!catalog_section.empty()) catalog_section += "\n\n";

  if (always_section.empty() && catalog_section.empty()) return {};
  const model::PromptPair pairs[] = {{"always_section", always_section}, {"catalog_section", catalog_section}};
  return model::render_prompt_template(model::resolve_prompts_dir(), model::PromptKind::TeamKnowledgeContext, pairs)
      .text;
}

std::vector<TeamMemberSummary> other_member_summaries(const nlohmann::json& members, std::string_view lead_agent_id,
                                                      const AgentNameLookup& agent_name) {
  std::vector<TeamMemberSummary> out;
  if (!members.is_array()) return out;
  for (const auto& entry : members) {
    if (!entry.is_object()) continue;
    // The first of the two keys that holds a text decides; a blank one is not replaced.
    std::optional<std::string> agent_id;
    for (const char* key : {"agentId", "agent_id"}) {
      const auto it = entry.find(key);
      if (it != entry.end() && it->is_string()) {
        agent_id = trimmed_text(entry, key);
        break;
      }
    }
    if (!agent_id || !agent_id->starts_with("agt_") || *agent_id == lead_agent_id) continue;
    TeamMemberSummary s;
    s.agent_id = *agent_id;
    s.title = trimmed_text(entry, "title");
    std::optional<std::string> name;
    if (agent_name) {
      try {
        name = agent_name(s.agent_id);
      } catch (const std::exception&) {
        name.reset();  // an unreadable profile still leaves the member listed
      }
    }
    if (name && !trim(*name).empty()) {
      s.display_name = *name;
    } else {
      s.display_name = s.title.value_or("");
    }
    s.description = trimmed_text(entry, "description");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vq::team_knowledge
