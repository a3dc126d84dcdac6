#include "domain/team/knowledge.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"
#include "common/util/ascii.hpp"

template <>
struct vq::json::Enum<vq::team::KnowledgeKind> {
  static constexpr std::array<std::pair<vq::team::KnowledgeKind, std::string_view>, 3> variants{{
      {vq::team::KnowledgeKind::Charter, "charter"},
      {vq::team::KnowledgeKind::Sop, "sop"},
      {vq::team::KnowledgeKind::Reference, "reference"},
  }};
};
template <>
struct vq::json::Enum<vq::team::KnowledgeLoadMode> {
  static constexpr std::array<std::pair<vq::team::KnowledgeLoadMode, std::string_view>, 2> variants{{
      {vq::team::KnowledgeLoadMode::OnDemand, "on_demand"},
      {vq::team::KnowledgeLoadMode::Always, "always"},
  }};
};
template <>
struct vq::json::Enum<vq::team::KnowledgeStatus> {
  static constexpr std::array<std::pair<vq::team::KnowledgeStatus, std::string_view>, 2> variants{{
      {vq::team::KnowledgeStatus::Active, "active"},
      {vq::team::KnowledgeStatus::Archived, "archived"},
  }};
};
template <>
struct vq::json::Enum<vq::team::KnowledgeOrigin> {
  static constexpr std::array<std::pair<vq::team::KnowledgeOrigin, std::string_view>, 4> variants{{
      {vq::team::KnowledgeOrigin::Manual, "manual"},
      {vq::team::KnowledgeOrigin::AutoDistilled, "auto_distilled"},
      {vq::team::KnowledgeOrigin::Rollback, "rollback"},
      {vq::team::KnowledgeOrigin::AgentAuthored, "agent_authored"},
  }};
};

namespace vq::team {
namespace {

// Case-insensitive and trimmed, unlike the JSON reader. Status and load mode are lower-cased in
// full; kind and origin fold only A to Z.
enum class Fold { Ascii, Full };

template <json::EnumType E>
E parse_named(std::string_view text, std::string_view what, std::string_view expected, Fold fold) {
  const std::string_view trimmed = vq::trim(text);
  const std::string value = fold == Fold::Full ? vq::to_lower(trimmed) : ascii_lower(trimmed);
  for (const auto& [v, name] : json::Enum<E>::variants) {
    if (name == value) return v;
  }
  throw Error("[INVALID_ARGUMENT] invalid knowledge " + std::string(what) + " '" + value +
              "', expected " + std::string(expected));
}

nlohmann::json string_array(const std::vector<std::string>& items) {
  auto out = nlohmann::json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Members shared by the full document and its summary.
nlohmann::json document_summary(const KnowledgeDocument& doc) {
  nlohmann::json out = nlohmann::json::object();
  out["docId"] = doc.doc_id;
  out["teamId"] = doc.team_id;
  write_knowledge_kind(out, "kind", doc.kind);
  write_knowledge_load_mode(out, "loadMode", doc.load_mode);
  write_knowledge_status(out, "status", doc.status);
  out["title"] = doc.title;
  out["triggerSummary"] = doc.trigger_summary;
  if (doc.role_scope) out["roleScope"] = *doc.role_scope;
  out["tags"] = string_array(doc.tags);
  out["currentVersion"] = doc.current_version;
  out["hitCount"] = doc.hit_count;
  if (doc.last_hit_at_ms) out["lastHitAtMs"] = *doc.last_hit_at_ms;
  write_knowledge_origin(out, "lastOrigin", doc.last_origin);
  out["sourceGoalIds"] = string_array(doc.source_goal_ids);
  out["createdAtMs"] = doc.created_at_ms;
  out["updatedAtMs"] = doc.updated_at_ms;
  return out;
}

}  // namespace

std::string_view to_string(KnowledgeKind v) noexcept { return json::enum_name(v); }
std::string_view to_string(KnowledgeLoadMode v) noexcept { return json::enum_name(v); }
std::string_view to_string(KnowledgeStatus v) noexcept { return json::enum_name(v); }
std::string_view to_string(KnowledgeOrigin v) noexcept { return json::enum_name(v); }

KnowledgeKind parse_knowledge_kind(std::string_view text) {
  return parse_named<KnowledgeKind>(text, "kind", "sop|charter|reference", Fold::Ascii);
}
KnowledgeLoadMode parse_knowledge_load_mode(std::string_view text) {
  return parse_named<KnowledgeLoadMode>(text, "loadMode", "always|on_demand", Fold::Full);
}
KnowledgeStatus parse_knowledge_status(std::string_view text) {
  return parse_named<KnowledgeStatus>(text, "status", "active|archived", Fold::Full);
}
KnowledgeOrigin parse_knowledge_origin(std::string_view text) {
  return parse_named<KnowledgeOrigin>(text, "origin", "manual|agent_authored|auto_distilled|rollback", Fold::Ascii);
}

void write_knowledge_kind(nlohmann::json& out, std::string_view key, KnowledgeKind v) {
  out[std::string(key)] = std::string(to_string(v));
}
void write_knowledge_load_mode(nlohmann::json& out, std::string_view key, KnowledgeLoadMode v) {
  out[std::string(key)] = std::string(to_string(v));
}
void write_knowledge_status(nlohmann::json& out, std::string_view key, KnowledgeStatus v) {
  out[std::string(key)] = std::string(to_string(v));
}
void write_knowledge_origin(nlohmann::json& out, std::string_view key, KnowledgeOrigin v) {
  out[std::string(key)] = std::string(to_string(v));
}

nlohmann::json write_knowledge_document(const KnowledgeDocument& doc) {
  nlohmann::json out = document_summary(doc);
  out["contentMd"] = doc.content_md;
  out["latestChangeSummary"] = doc.latest_change_summary;
  return out;
}

nlohmann::json write_knowledge_document_list(const std::vector<KnowledgeDocument>& docs) {
  auto out = nlohmann::json::array();
  for (const auto& doc : docs) out.push_back(document_summary(doc));
  return out;
}

nlohmann::json write_knowledge_version(const KnowledgeVersion& v) {
  nlohmann::json out = nlohmann::json::object();
  out["version"] = v.version;
  out["docId"] = v.doc_id;
  out["teamId"] = v.team_id;
  write_knowledge_kind(out, "kind", v.kind);
  write_knowledge_load_mode(out, "loadMode", v.load_mode);
  out["title"] = v.title;
  out["triggerSummary"] = v.trigger_summary;
  if (v.role_scope) out["roleScope"] = *v.role_scope;
  out["tags"] = string_array(v.tags);
  out["contentMd"] = v.content_md;
  out["changeSummary"] = v.change_summary;
  write_knowledge_origin(out, "origin", v.origin);
  if (v.actor_id) out["actorId"] = *v.actor_id;
  if (v.source_goal_id) out["sourceGoalId"] = *v.source_goal_id;
  out["rolledBackFromVersion"] =
      v.rolled_back_from_version ? nlohmann::json(*v.rolled_back_from_version) : nlohmann::json();
  out["createdAtMs"] = v.created_at_ms;
  return out;
}

std::optional<MemoryCategoryKind> classify_memory_category(std::string_view text) {
  struct Group {
    MemoryCategoryKind kind;
    std::initializer_list<std::string_view> keywords;
  };
  static const Group groups[] = {
      {MemoryCategoryKind::semantic, {"semantic", "concept", "term", "glossary", "统一语言", "概念", "术语"}},
      {MemoryCategoryKind::episodic,
       {"episodic", "adr", "decision", "lesson", "postmortem", "pitfall", "架构决策", "决策", "踩坑", "复盘", "教训"}},
      {MemoryCategoryKind::procedural,
       {"procedural", "sop", "workflow", "procedure", "guideline", "rule", "标准作业程序", "标准sop", "规范", "流程",
        "准则"}},
  };
  const std::string value = vq::to_lower(vq::trim(text));
  for (const auto& group : groups)
    for (auto keyword : group.keywords)
      if (value.find(keyword) != std::string::npos) return group.kind;
  return std::nullopt;
}

}  // namespace vq::team
