#pragma once
// The team knowledge store as its users see it: documents with versions, hit counts and the
// bookkeeping of distillation runs, kept per team. Every operation blocks on SQLite (run it
// on the blocking pool) and throws vq::Error with the store's texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/team/knowledge.hpp"

namespace vq::team {

using TeamKnowledgeDoc = KnowledgeDocument;
using TeamKnowledgeVersion = KnowledgeVersion;

enum class KnowledgeDistillStatus { Created, Updated, Skipped, Failed };
std::string_view to_string(KnowledgeDistillStatus v) noexcept;
// Exact stored text; anything else throws "[INVALID_ARGUMENT] invalid knowledge distill
// status '{text}', expected created|updated|skipped|failed".
KnowledgeDistillStatus parse_knowledge_distill_status(std::string_view text);

struct KnowledgeDistillRun {
  std::string run_id;
  std::string team_id;
  std::string goal_id;
  KnowledgeDistillStatus status = KnowledgeDistillStatus::Created;
  std::optional<std::string> doc_id;
  std::optional<std::uint32_t> version;
  std::string reason;
  std::int64_t created_at_ms = 0;

  bool operator==(const KnowledgeDistillRun&) const = default;
};

struct KnowledgeDocFilter {
  std::optional<std::string> query;
  bool include_archived = false;
  std::optional<KnowledgeStatus> status;
  std::optional<KnowledgeLoadMode> load_mode;
  std::optional<KnowledgeKind> kind;
};

struct NewKnowledgeDoc {
  KnowledgeKind kind = KnowledgeKind::Reference;
  std::optional<KnowledgeLoadMode> load_mode;
  std::string title;
  std::string trigger_summary;
  std::optional<std::string> role_scope;
  std::vector<std::string> tags;
  std::string content_md;
  std::optional<std::string> change_summary;
  KnowledgeOrigin origin = KnowledgeOrigin::Manual;
  std::optional<std::string> actor_id;
  std::optional<std::string> source_goal_id;
};

// How an update treats the role scope.
struct RoleScopeChange {
  enum class Mode { Leave, Clear, Set } mode = Mode::Leave;
  std::string value;  // with Set
};

struct KnowledgeDocChange {
  std::optional<KnowledgeKind> kind;
  std::optional<KnowledgeLoadMode> load_mode;
  std::optional<std::string> title;
  std::optional<std::string> trigger_summary;
  RoleScopeChange role_scope;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> content_md;
  std::optional<std::uint32_t> expected_version;
  std::optional<std::string> change_summary;
  KnowledgeOrigin origin = KnowledgeOrigin::Manual;
  std::optional<std::string> actor_id;
  std::optional<std::string> source_goal_id;
};

struct KnowledgeRollback {
  std::uint32_t target_version = 0;
  std::optional<std::string> change_summary;
  std::optional<std::string> actor_id;
};

class TeamKnowledgeRepository {
 public:
  virtual ~TeamKnowledgeRepository() = default;

  virtual std::vector<TeamKnowledgeDoc> list_docs(std::string_view team_id, const KnowledgeDocFilter& filter) = 0;
  virtual std::optional<TeamKnowledgeDoc> get_doc(std::string_view team_id, std::string_view doc_id) = 0;
  // Newest first.
  virtual std::vector<TeamKnowledgeVersion> list_versions(std::string_view team_id, std::string_view doc_id) = 0;
  virtual std::optional<TeamKnowledgeVersion> get_version(std::string_view team_id, std::string_view doc_id,
                                                          std::uint32_t version) = 0;
  virtual TeamKnowledgeDoc create_doc(std::string_view team_id, const NewKnowledgeDoc& doc) = 0;
  virtual TeamKnowledgeDoc update_doc(std::string_view team_id, std::string_view doc_id,
                                      const KnowledgeDocChange& change) = 0;
  virtual TeamKnowledgeDoc rollback_doc(std::string_view team_id, std::string_view doc_id,
                                        const KnowledgeRollback& rollback) = 0;
  virtual TeamKnowledgeDoc set_status(std::string_view team_id, std::string_view doc_id, KnowledgeStatus status) = 0;
  // True when a row was deleted.
  virtual bool delete_doc(std::string_view team_id, std::string_view doc_id) = 0;
  virtual void record_hits(std::string_view team_id, const std::vector<std::string>& doc_ids,
                           std::int64_t hit_at_ms) = 0;
  virtual void record_distill_run(std::string_view team_id, const KnowledgeDistillRun& run) = 0;
  // Newest first.
  virtual std::vector<KnowledgeDistillRun> list_distill_runs(std::string_view team_id,
                                                             const std::optional<std::string>& goal_id,
                                                             std::uint64_t limit) = 0;
  virtual bool has_completed_distill_run(std::string_view team_id, std::string_view goal_id) = 0;
};

}  // namespace vq::team
