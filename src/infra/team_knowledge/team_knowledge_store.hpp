#pragma once
// Team knowledge in each team's team.db (documents, versions, distillation runs) with a
// Markdown mirror of every active document in the team's `knowledge` folder.
#include <filesystem>

#include "domain/team/knowledge_repository.hpp"

namespace vq::team_knowledge {

class TeamKnowledgeStore final : public team::TeamKnowledgeRepository {
 public:
  explicit TeamKnowledgeStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::vector<team::TeamKnowledgeDoc> list_docs(std::string_view team_id,
                                                const team::KnowledgeDocFilter& filter) override;
  std::optional<team::TeamKnowledgeDoc> get_doc(std::string_view team_id, std::string_view doc_id) override;
  std::vector<team::TeamKnowledgeVersion> list_versions(std::string_view team_id, std::string_view doc_id) override;
  std::optional<team::TeamKnowledgeVersion> get_version(std::string_view team_id, std::string_view doc_id,
                                                        std::uint32_t version) override;
  team::TeamKnowledgeDoc create_doc(std::string_view team_id, const team::NewKnowledgeDoc& doc) override;
  team::TeamKnowledgeDoc update_doc(std::string_view team_id, std::string_view doc_id,
                                    const team::KnowledgeDocChange& change) override;
  team::TeamKnowledgeDoc rollback_doc(std::string_view team_id, std::string_view doc_id,
                                      const team::KnowledgeRollback& rollback) override;
  team::TeamKnowledgeDoc set_status(std::string_view team_id, std::string_view doc_id,
                                    team::KnowledgeStatus status) override;
  bool delete_doc(std::string_view team_id, std::string_view doc_id) override;
  void record_hits(std::string_view team_id, const std::vector<std::string>& doc_ids,
                   std::int64_t hit_at_ms) override;
  void record_distill_run(std::string_view team_id, const team::KnowledgeDistillRun& run) override;
  std::vector<team::KnowledgeDistillRun> list_distill_runs(std::string_view team_id,
                                                           const std::optional<std::string>& goal_id,
                                                           std::uint64_t limit) override;
  bool has_completed_distill_run(std::string_view team_id, std::string_view goal_id) override;

 private:
  std::filesystem::path data_dir_;
};

// The mirror file's text: front matter, a blank line, the content ending with a line break.
std::string knowledge_mirror_text(const team::TeamKnowledgeDoc& doc);

}  // namespace vq::team_knowledge
