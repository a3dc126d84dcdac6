#pragma once
// The rules every writer of team knowledge applies (the store, the agents' knowledge tools and
// the HTTP team API): document ids, field normalisation and the always-load budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/team/knowledge.hpp"

namespace vq::team {

// Total content bytes the active "always" documents of one team may hold.
inline constexpr std::uint64_t kAlwaysLoadBudgetBytes = 16384;

// Throws "[INVALID_ARGUMENT] invalid knowledge docId '{id}': must be 1..=64 ASCII
// [a-zA-Z0-9_-] characters" unless the id (as given) matches. Such an id is one plain path
// segment, so it may name a mirror file.
void validate_knowledge_doc_id(std::string_view id);
// "know_" + the first 16 hexadecimal digits of a random version-4 UUID.
std::string new_knowledge_doc_id();

struct KnowledgeDocFields {
  KnowledgeKind kind = KnowledgeKind::Reference;
  KnowledgeLoadMode load_mode = KnowledgeLoadMode::OnDemand;
  std::string title;
  std::string trigger_summary;
  std::optional<std::string> role_scope;
  std::vector<std::string> tags;
  std::string content_md;

  bool operator==(const KnowledgeDocFields&) const = default;
};

// Trims and checks the fields; a missing load mode is "always" for a charter, else
// "on_demand". Throws vq::Error "[INVALID_ARGUMENT] ..." naming the first field at fault.
KnowledgeDocFields normalize_knowledge_doc_fields(KnowledgeKind kind, std::optional<KnowledgeLoadMode> load_mode,
                                                  std::string_view title, std::string_view trigger_summary,
                                                  const std::optional<std::string>& role_scope,
                                                  const std::vector<std::string>& tags, std::string content_md);

// Throws "[OVERFLOW] active always-load knowledge size {total} exceeds limit of 16384 bytes"
// when the document ends up active and "always" and the saturating sum of the team's other
// such documents and its new content exceeds the budget.
void check_always_load_budget(std::uint64_t other_always_bytes, KnowledgeLoadMode load_mode,
                              KnowledgeStatus status, std::uint64_t new_content_bytes);

}  // namespace vq::team
