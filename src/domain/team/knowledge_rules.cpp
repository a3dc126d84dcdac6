#include "domain/team/knowledge_rules.hpp"

#include <algorithm>
#include <limits>

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {

namespace {

// Unicode characters of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view s) noexcept {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

[[noreturn]] void invalid(const std::string& message) { throw Error("[INVALID_ARGUMENT] " + message); }

}  // namespace

std::string validate_knowledge_doc_id(std::string_view doc_id) {
  const bool ok = !doc_id.empty() && doc_id.size() <= kKnowledgeDocIdMax &&
                  std::all_of(doc_id.begin(), doc_id.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
                  });
  if (!ok)
    invalid("invalid knowledge docId '" + std::string(doc_id) + "': must be 1..=" + std::to_string(kKnowledgeDocIdMax) +
            " ASCII [a-zA-Z0-9_-] characters");
  return std::string(doc_id);
}

KnowledgeLoadMode resolve_load_mode(KnowledgeKind kind, std::optional<KnowledgeLoadMode> mode) noexcept {
  if (mode) return *mode;
  return kind == KnowledgeKind::Charter ? KnowledgeLoadMode::Always : KnowledgeLoadMode::OnDemand;
}

ValidatedKnowledge validate_knowledge_content(KnowledgeKind kind, std::optional<KnowledgeLoadMode> load_mode,
                                              std::string_view title, std::string_view trigger_summary,
                                              const std::optional<std::string>& role_scope,
                                              const std::vector<std::string>& tags, std::string_view content_md) {
  if (content_md.find("\xEF\xBB\xBF") != std::string_view::npos) invalid("contentMd must not contain UTF-8 BOM");
  ValidatedKnowledge out;
  out.kind = kind;
  out.load_mode = resolve_load_mode(kind, load_mode);
  out.title = std::string(trim(title));
  if (out.title.empty()) invalid("title is required");
  if (char_count(out.title) > kKnowledgeTitleMax)
    invalid("title exceeds maximum length of " + std::to_string(kKnowledgeTitleMax) + " characters");
  out.trigger_summary = std::string(trim(trigger_summary));
  if (char_count(out.trigger_summary) > kKnowledgeTriggerMax)
    invalid("triggerSummary exceeds maximum length of " + std::to_string(kKnowledgeTriggerMax) + " characters");
  if (kind == KnowledgeKind::Sop && out.load_mode == KnowledgeLoadMode::OnDemand && out.trigger_summary.empty())
    invalid("triggerSummary is required for on-demand SOP documents");
  out.content_md = std::string(trim(content_md));
  if (out.content_md.empty()) invalid("contentMd is required");
  if (out.content_md.size() > kKnowledgeContentMaxBytes)
    invalid("contentMd size " + std::to_string(out.content_md.size()) + " exceeds limit of " +
            std::to_string(kKnowledgeContentMaxBytes) + " bytes");
  if (role_scope) {
    std::string scope(trim(*role_scope));
    if (char_count(scope) > kKnowledgeRoleScopeMax)
      invalid("roleScope exceeds maximum length of " + std::to_string(kKnowledgeRoleScopeMax) + " characters");
    if (!scope.empty()) out.role_scope = std::move(scope);
  }
  for (const auto& raw : tags) {
    std::string tag(trim(raw));
    if (tag.empty()) continue;
    if (char_count(tag) > kKnowledgeTagMax)
      invalid("tag '" + tag + "' exceeds maximum length of " + std::to_string(kKnowledgeTagMax) + " characters");
    if (std::find(out.tags.begin(), out.tags.end(), tag) == out.tags.end()) out.tags.push_back(std::move(tag));
  }
  if (out.tags.size() > kKnowledgeTagsMax)
    invalid("tags count " + std::to_string(out.tags.size()) + " exceeds limit of " + std::to_string(kKnowledgeTagsMax));
  return out;
}

void check_always_load_budget(std::uint64_t current_total, KnowledgeLoadMode load_mode, KnowledgeStatus status,
                              std::uint64_t new_size) {
  if (status != KnowledgeStatus::Active || load_mode != KnowledgeLoadMode::Always) return;
  const std::uint64_t total = current_total > std::numeric_limits<std::uint64_t>::max() - new_size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : current_total + new_size;
  if (total > kAlwaysLoadBudgetBytes)
    throw Error("[OVERFLOW] active always-load knowledge size " + std::to_string(total) + " exceeds limit of " +
                std::to_string(kAlwaysLoadBudgetBytes) + " bytes");
}

}  // namespace vq::team
