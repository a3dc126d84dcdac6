#pragma once
// The rules every write of a team knowledge document obeys, whoever writes it: the document id,
// the lengths of title, trigger summary, role scope and tags, the content size and the team's
// budget of always-loaded content. Failures throw vq::Error "[INVALID_ARGUMENT] ..." or
// "[OVERFLOW] ...".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/team/knowledge.hpp"

namespace vq::team {

inline constexpr std::size_t kKnowledgeDocIdMax = 64;
inline constexpr std::size_t kKnowledgeTitleMax = 120;
inline constexpr std::size_t kKnowledgeTriggerMax = 300;
inline constexpr std::size_t kKnowledgeContentMaxBytes = 65536;
inline constexpr std::size_t kKnowledgeRoleScopeMax = 80;
inline constexpr std::size_t kKnowledgeTagMax = 32;
inline constexpr std::size_t kKnowledgeTagsMax = 16;
inline constexpr std::uint64_t kAlwaysLoadBudgetBytes = 16384;

// 1 to 64 ASCII letters, digits, '_' or '-'.
std::string validate_knowledge_doc_id(std::string_view doc_id);

struct ValidatedKnowledge {
  KnowledgeKind kind = KnowledgeKind::Sop;
  KnowledgeLoadMode load_mode = KnowledgeLoadMode::OnDemand;
  std::string title;
  std::string trigger_summary;
  std::optional<std::string> role_scope;
  std::vector<std::string> tags;
  std::string content_md;
};

// An unspecified load mode resolves by kind: "charter" always, the others on demand.
KnowledgeLoadMode resolve_load_mode(KnowledgeKind kind, std::optional<KnowledgeLoadMode> mode) noexcept;

ValidatedKnowledge validate_knowledge_content(KnowledgeKind kind, std::optional<KnowledgeLoadMode> load_mode,
                                              std::string_view title, std::string_view trigger_summary,
                                              const std::optional<std::string>& role_scope,
                                              const std::vector<std::string>& tags, std::string_view content_md);

// Only an active "always" document counts; the saturating total above 16384 bytes fails.
void check_always_load_budget(std::uint64_t current_total, KnowledgeLoadMode load_mode, KnowledgeStatus status,
                              std::uint64_t new_size);

}  // namespace vq::team
