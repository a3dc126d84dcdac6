#pragma once
// Team knowledge documents and their versions, with the enumerations as they are
// stored and written. The writers build generic JSON values (members in key order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vq::team {

enum class KnowledgeKind { Charter, Sop, Reference };
enum class KnowledgeLoadMode { OnDemand, Always };
enum class KnowledgeStatus { Active, Archived };
enum class KnowledgeOrigin { Manual, AutoDistilled, Rollback, AgentAuthored };

std::string_view to_string(KnowledgeKind v) noexcept;
std::string_view to_string(KnowledgeLoadMode v) noexcept;
std::string_view to_string(KnowledgeStatus v) noexcept;
std::string_view to_string(KnowledgeOrigin v) noexcept;

// The parsers trim the text and lower-case its ASCII letters before matching, so
// stored values such as "Charter " are accepted. Failures throw vq::Error with an
// "[INVALID_ARGUMENT] invalid knowledge ..." text naming the normalised value.
KnowledgeKind parse_knowledge_kind(std::string_view text);
KnowledgeLoadMode parse_knowledge_load_mode(std::string_view text);
KnowledgeStatus parse_knowledge_status(std::string_view text);
KnowledgeOrigin parse_knowledge_origin(std::string_view text);

// The kind of memory a category text names, by keyword (English or Chinese, as a substring of
// the trimmed, lower-cased text; the semantic keywords are tried first, then episodic, then
// procedural); none when no keyword is there.
enum class MemoryCategoryKind { semantic, episodic, procedural };
std::optional<MemoryCategoryKind> classify_memory_category(std::string_view text);

struct KnowledgeDocument {
  std::string doc_id = {};
  std::string team_id = {};
  KnowledgeKind kind = KnowledgeKind::Reference;
  KnowledgeLoadMode load_mode = KnowledgeLoadMode::OnDemand;
  KnowledgeStatus status = KnowledgeStatus::Active;
  std::string title = {};
  std::string trigger_summary = {};
  std::optional<std::string> role_scope = {};
  std::vector<std::string> tags = {};
  std::uint32_t current_version = 0;
  std::string content_md = {};
  std::string latest_change_summary = {};
  std::uint64_t hit_count = 0;
  std::optional<std::int64_t> last_hit_at_ms = {};
  KnowledgeOrigin last_origin = KnowledgeOrigin::Manual;
  std::vector<std::string> source_goal_ids = {};
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  bool operator==(const KnowledgeDocument&) const = default;
};

struct KnowledgeVersion {
  std::uint32_t version = 0;
  std::string doc_id = {};
  std::string team_id = {};
  KnowledgeKind kind = KnowledgeKind::Reference;
  KnowledgeLoadMode load_mode = KnowledgeLoadMode::OnDemand;
  std::string title = {};
  std::string trigger_summary = {};
  std::optional<std::string> role_scope = {};
  std::vector<std::string> tags = {};
  std::string content_md = {};
  std::string change_summary = {};
  KnowledgeOrigin origin = KnowledgeOrigin::Manual;
  std::optional<std::string> actor_id = {};
  std::optional<std::string> source_goal_id = {};
  std::optional<std::uint32_t> rolled_back_from_version = {};
  std::int64_t created_at_ms = 0;

  bool operator==(const KnowledgeVersion&) const = default;
};

// Put the value's text under `key` of the object `out`.
void write_knowledge_kind(nlohmann::json& out, std::string_view key, KnowledgeKind v);
void write_knowledge_load_mode(nlohmann::json& out, std::string_view key, KnowledgeLoadMode v);
void write_knowledge_status(nlohmann::json& out, std::string_view key, KnowledgeStatus v);
void write_knowledge_origin(nlohmann::json& out, std::string_view key, KnowledgeOrigin v);

nlohmann::json write_knowledge_document(const KnowledgeDocument& doc);
// Summaries: the documents without their content and latest change summary.
nlohmann::json write_knowledge_document_list(const std::vector<KnowledgeDocument>& docs);
nlohmann::json write_knowledge_version(const KnowledgeVersion& version);

}  // namespace vq::team
