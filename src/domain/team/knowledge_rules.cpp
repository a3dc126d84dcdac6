#include "domain/team/knowledge_rules.hpp"
#include "domain/team/knowledge_repository.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

constexpr std::size_t kMaxDocIdChars = 64;
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxTriggerChars = 300;
constexpr std::size_t kMaxRoleScopeChars = 80;
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxTags = 16;
constexpr std::size_t kMaxContentBytes = 65536;

bool id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

[[noreturn]] void invalid(std::string text) { throw Error("[INVALID_ARGUMENT] " + std::move(text)); }

}  // namespace

void validate_knowledge_doc_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDocIdChars || !std::all_of(id.begin(), id.end(), id_char)) {
    invalid("invalid knowledge docId '" + std::string(id) + "': must be 1..=64 ASCII [a-zA-Z0-9_-] characters");
  }
}

std::string new_knowledge_doc_id() { return "know_" + uuid_v4_simple().substr(0, 16); }

KnowledgeDocFields normalize_knowledge_doc_fields(KnowledgeKind kind, std::optional<KnowledgeLoadMode> load_mode,
                                                  std::string_view title, std::string_view trigger_summary,
                                                  const std::optional<std::string>& role_scope,
                                                  const std::vector<std::string>& tags, std::string content_md) {
  if (content_md.find("\xEF\xBB\xBF") != std::string::npos) invalid("contentMd must not contain UTF-8 BOM");
  KnowledgeDocFields f;
  f.kind = kind;
  f.load_mode = load_mode.value_or(kind == KnowledgeKind::Charter ? KnowledgeLoadMode::Always
                                                                  : KnowledgeLoadMode::OnDemand);
  f.title = std::string(trim(title));
  if (f.title.empty()) invalid("title is required");
  if (char_count(f.title) > kMaxTitleChars) invalid("title exceeds maximum length of 120 characters");
  f.trigger_summary = std::string(trim(trigger_summary));
  if (char_count(f.trigger_summary) > kMaxTriggerChars) {
    invalid("triggerSummary exceeds maximum length of 300 characters");
  }
  if (f.trigger_summary.empty() && kind == KnowledgeKind::Sop && f.load_mode == KnowledgeLoadMode::OnDemand) {
    invalid("triggerSummary is required for on-demand SOP documents");
  }
  if (trim(content_md).empty()) invalid("contentMd is required");
  if (content_md.size() > kMaxContentBytes) {
    invalid("contentMd size " + std::to_string(content_md.size()) + " exceeds limit of 65536 bytes");
  }
  f.content_md = std::move(content_md);
  if (role_scope) {
    std::string scope(trim(*role_scope));
    if (char_count(scope) > kMaxRoleScopeChars) invalid("roleScope exceeds maximum length of 80 characters");
    if (!scope.empty()) f.role_scope = std::move(scope);
  }
  // Tags that differ only in letter case are one tag; the first spelling is kept.
  std::set<std::string> seen;
  for (const auto& raw : tags) {
    std::string tag(trim(raw));
    if (tag.empty() || !seen.insert(to_lower(tag)).second) continue;
    if (char_count(tag) > kMaxTagChars) invalid("tag '" + tag + "' exceeds maximum length of 32 characters");
    f.tags.push_back(std::move(tag));
  }
  if (f.tags.size() > kMaxTags) invalid("tags count " + std::to_string(f.tags.size()) + " exceeds limit of 16");
  return f;
}

void check_always_load_budget(std::uint64_t other_always_bytes, KnowledgeLoadMode load_mode,
                              KnowledgeStatus status, std::uint64_t new_content_bytes) {
  if (load_mode != KnowledgeLoadMode::Always || status != KnowledgeStatus::Active) return;
  const std::uint64_t total = other_always_bytes > std::numeric_limits<std::uint64_t>::max() - new_content_bytes
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : other_always_bytes + new_content_bytes;
  if (total > kAlwaysLoadBudgetBytes) {
    throw Error("[OVERFLOW] active always-load knowledge size " + std::to_string(total) +
                " exceeds limit of 16384 bytes");
  }
}

}  // namespace vq::team

namespace vq::team {

std::string_view to_string(KnowledgeDistillStatus v) noexcept {
  switch (v) {
    case KnowledgeDistillStatus::Created: return "created";
    case KnowledgeDistillStatus::Updated: return "updated";
    case KnowledgeDistillStatus::Skipped: return "skipped";
    case KnowledgeDistillStatus::Failed: return "failed";
  }
  return "failed";
}

KnowledgeDistillStatus parse_knowledge_distill_status(std::string_view text) {
  for (auto v : {KnowledgeDistillStatus::Created, KnowledgeDistillStatus::Updated, KnowledgeDistillStatus::Skipped,
                 KnowledgeDistillStatus::Failed}) {
    if (to_string(v) == text) return v;
  }
  throw Error("[INVALID_ARGUMENT] invalid knowledge distill status '" + std::string(text) +
              "', expected created|updated|skipped|failed");
}

}  // namespace vq::team
