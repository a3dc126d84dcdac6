#pragma once
// The team knowledge tools: "@velquine.core:knowledge.read" (a document, one of its versions, or
// the catalogue of active documents) and "@velquine.core:knowledge.upsert" (a new document or a
// new version, written as agent-authored). Both act only on the team of the trusted context.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biz/tool/team/tool_family.hpp"
#include "domain/team/knowledge.hpp"

namespace vq {
class EventPublisher;
}

namespace vq::tool {

// A create (all content fields given) or an update (absent fields unchanged).
struct KnowledgeWrite {
  std::optional<team::KnowledgeKind> kind;
  std::optional<team::KnowledgeLoadMode> load_mode;
  std::optional<std::string> title;
  std::optional<std::string> trigger_summary;
  // Outer none: unchanged; inner none: cleared.
  std::optional<std::optional<std::string>> role_scope;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> content_md;
  std::optional<std::string> change_summary;
  std::optional<std::uint32_t> expected_version;
  team::KnowledgeOrigin origin = team::KnowledgeOrigin::AgentAuthored;
  std::optional<std::string> actor_id;
  std::optional<std::string> source_goal_id;
};

// The team knowledge store as the tools use it; writes apply the knowledge rules. Calls block;
// failures throw vq::Error.
class KnowledgeStorePort {
 public:
  virtual ~KnowledgeStorePort() = default;
  virtual std::vector<team::KnowledgeDocument> list_documents(const std::string& team_id,
                                                              std::optional<team::KnowledgeKind> kind,
                                                              const std::optional<std::string>& query) = 0;
  virtual std::optional<team::KnowledgeDocument> get_document(const std::string& team_id, const std::string& doc_id) = 0;
  virtual std::optional<team::KnowledgeVersion> get_version(const std::string& team_id, const std::string& doc_id,
                                                            std::uint32_t version) = 0;
  virtual team::KnowledgeDocument create_document(const std::string& team_id, const KnowledgeWrite& write) = 0;
  virtual team::KnowledgeDocument update_document(const std::string& team_id, const std::string& doc_id,
                                                  const KnowledgeWrite& write) = 0;
  virtual void record_hits(const std::string& team_id, const std::vector<std::string>& doc_ids, std::int64_t at_ms) = 0;
};

// The argument readers of the two tools.
// Absent or null: none; a string as it is; else "[INVALID_ARGUMENT] <key> must be a string".
std::optional<std::string> read_optional_string(const nlohmann::json& args, std::string_view key);
// Absent or null: none; a 32-bit non-negative integer; else "... must be a positive integer" for
// other numbers and "... must be an integer" for other types.
std::optional<std::uint32_t> read_optional_count(const nlohmann::json& args, std::string_view key);
// What an upsert's arguments ask for (without the team check and the doc id).
KnowledgeWrite read_knowledge_write(const nlohmann::json& args, bool create);

class KnowledgeToolFamily final : public ToolFamily {
 public:
  KnowledgeToolFamily(std::shared_ptr<KnowledgeStorePort> store, std::shared_ptr<EventPublisher> events,
                      std::optional<ToolCallContext> context = {})
      : store_(std::move(store)), events_(std::move(events)), context_(std::move(context)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<KnowledgeToolFamily>(store_, events_, context);
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  std::shared_ptr<KnowledgeStorePort> store_;
  std::shared_ptr<EventPublisher> events_;
  std::optional<ToolCallContext> context_;
};

}  // namespace vq::tool
