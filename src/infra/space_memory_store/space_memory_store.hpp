#pragma once
// The space memory store: short memory items of a space (facts, lessons, procedures) in one
// SQLite database that lives in memory for the life of the process, with listing by space and
// a relevance search ranked by a weighted BM25 score, phrase bonuses and the item's confidence.
// Any thread may call it; one lock guards the connection. Failures throw vq::Error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::space_memory {

enum class SpaceMemoryCategory { semantic, episodic, procedural };
std::string_view category_text(SpaceMemoryCategory category) noexcept;

struct SpaceMemoryItem {
  std::string id;
  std::string space_id;
  SpaceMemoryCategory category = SpaceMemoryCategory::semantic;
  std::string title;
  std::string content;
  std::vector<std::string> tags;
  float confidence = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> source_project_id;
  bool operator==(const SpaceMemoryItem&) const = default;
};

class SpaceMemoryStore {
 public:
  virtual ~SpaceMemoryStore() = default;
  // Inserts the item or replaces the one with its id whole (its space included).
  virtual void upsert_space_memory(SpaceMemoryItem item) = 0;
  // The space's items, newest first, optionally of one category.
  virtual std::vector<SpaceMemoryItem> list_space_memories(const std::string& space_id,
                                                           std::optional<SpaceMemoryCategory> category) = 0;
  // The space's items most relevant to `query`, best first, at most `limit`.
  virtual std::vector<SpaceMemoryItem> search_space_memories(const std::string& space_id, std::string_view query,
                                                             std::size_t limit) = 0;
};

// The in-memory store. Throws "failed to open in-memory sqlite db: ..." or
// "failed to initialize space memory schema: ...".
std::shared_ptr<SpaceMemoryStore> open_space_memory_store();

// The search tokens of a text: lower-cased words of alphanumerics, "-" and "_" longer than one
// byte, and for each run of CJK ideographs its single characters, pairs and triples.
std::vector<std::string> tokenize_for_search(std::string_view text);

// Orders and scores `items` (one space's listing, newest first) for `query`.
std::vector<SpaceMemoryItem> rank_space_memories(std::vector<SpaceMemoryItem> items, std::string_view query,
                                                 std::size_t limit);

}  // namespace vq::space_memory
