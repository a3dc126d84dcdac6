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
#include "domain/team/knowledge_repository.hpp"

namespace vq {
class EventPublisher;
}

namespace vq::tool {

// The argument readers of the two tools.
// Absent or null: none; a string as it is; else "[INVALID_ARGUMENT] <key> must be a string".
std::optional<std::string> read_optional_string(const nlohmann::json& args, std::string_view key);
// Absent or null: none; a 32-bit non-negative integer; else "... must be a positive integer" for
// other numbers and "... must be an integer" for other types.
std::optional<std::uint32_t> read_optional_count(const nlohmann::json& args, std::string_view key);
// What an upsert's arguments ask for (without the team check), agent-authored. An update checks
// its doc id after kind, loadMode, tags and changeSummary, and before the rest.
team::NewKnowledgeDoc read_knowledge_create(const nlohmann::json& args);
team::KnowledgeDocChange read_knowledge_change(const nlohmann::json& args, const std::string& doc_id);

class KnowledgeToolFamily final : public ToolFamily {
 public:
  KnowledgeToolFamily(std::shared_ptr<team::TeamKnowledgeRepository> store, std::shared_ptr<EventPublisher> events,
                      std::optional<ToolCallContext> context = {})
      : store_(std::move(store)), events_(std::move(events)), context_(std::move(context)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<KnowledgeToolFamily>(store_, events_, context);
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  std::shared_ptr<team::TeamKnowledgeRepository> store_;
  std::shared_ptr<EventPublisher> events_;
  std::optional<ToolCallContext> context_;
};

}  // namespace vq::tool
