#include "infra/space_memory_store/space_memory_store.hpp"

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"
#include "domain/team/knowledge.hpp"
#include "infra/sqlite/sqlite.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace vq::space_memory {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS space_memories ("
    "id TEXT PRIMARY KEY, space_id TEXT NOT NULL, category TEXT NOT NULL, title TEXT NOT NULL, "
    "content TEXT NOT NULL, tags TEXT NOT NULL, confidence REAL NOT NULL, created_at_ms INTEGER NOT NULL, "
    "source_project_id TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_space_memories_space ON space_memories(space_id);"
    "CREATE INDEX IF NOT EXISTS idx_space_memories_space_cat ON space_memories(space_id, category);"
    "CREATE INDEX IF NOT EXISTS idx_space_memories_time ON space_memories(created_at_ms);";

constexpr std::string_view kUpsert =
    "INSERT INTO space_memories (id, space_id, category, title, content, tags, confidence, created_at_ms, "
    "source_project_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET "
    "space_id = excluded.space_id, category = excluded.category, title = excluded.title, "
    "content = excluded.content, tags = excluded.tags, confidence = excluded.confidence, "
    "created_at_ms = excluded.created_at_ms, source_project_id = excluded.source_project_id";

constexpr std::string_view kSelect =
    "SELECT id, space_id, category, title, content, tags, confidence, created_at_ms, source_project_id\n"
    "FROM space_memories\n";

SpaceMemoryCategory read_category(std::string_view text) {
  const auto kind = team::classify_memory_category(text);
  if (!kind) return SpaceMemoryCategory::semantic;
  switch (*kind) {
    case team::MemoryCategoryKind::episodic:
      return SpaceMemoryCategory::episodic;
    case team::MemoryCategoryKind::procedural:
      return SpaceMemoryCategory::procedural;
    case team::MemoryCategoryKind::semantic:
      break;
  }
  return SpaceMemoryCategory::semantic;
}

std::vector<std::string> read_tags(std::string_view text) {
  const auto value = vq::json::parse_value_or_discarded(text);
  std::vector<std::string> tags;
  if (!value.is_array()) return tags;
  for (const auto& t : value) {
    if (!t.is_string()) return {};
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

std::optional<SpaceMemoryItem> decode_row(const sqlite::Statement& row) {
  try {
    SpaceMemoryItem item;
    item.id = row.get<std::string>(0);
    item.space_id = row.get<std::string>(1);
    item.category = read_category(row.get<std::string>(2));
    item.title = row.get<std::string>(3);
    item.content = row.get<std::string>(4);
    item.tags = read_tags(row.get<std::string>(5));
    switch (row.column_type(6)) {
      case sqlite::ColumnType::Real:
        item.confidence = static_cast<float>(row.get<double>(6));
        break;
      case sqlite::ColumnType::Integer:
        item.confidence = static_cast<float>(row.get<std::int64_t>(6));
        break;
      default:
        return std::nullopt;
    }
    item.created_at_ms = row.get<std::int64_t>(7);
    item.source_project_id = row.get<std::optional<std::string>>(8);
    return item;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class SqliteSpaceMemoryStore final : public SpaceMemoryStore {
 public:
  explicit SqliteSpaceMemoryStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  void upsert_space_memory(SpaceMemoryItem item) override {
    std::string tags = "[]";
    try {
      tags = nlohmann::json(item.tags).dump();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mu_);
    try {
      conn_.execute(kUpsert, item.id, item.space_id, category_text(item.category), item.title, item.content, tags,
                    static_cast<double>(item.confidence), item.created_at_ms, item.source_project_id);
    } catch (const std::exception& e) {
      throw Error(std::string("failed to upsert memory item: ") + e.what());
    }
  }

  std::vector<SpaceMemoryItem> list_space_memories(const std::string& space_id,
                                                   std::optional<SpaceMemoryCategory> category) override {
    const bool by_category = category.has_value();
    std::lock_guard lock(mu_);
    sqlite::Statement stmt;
    try {
      stmt = conn_.prepare_cached(std::string(kSelect) +
                                  (by_category ? "WHERE space_id = ?1 AND category = ?2\n" : "WHERE space_id = ?1\n") +
                                  "ORDER BY created_at_ms DESC");
    } catch (const std::exception& e) {
      throw Error(std::string(by_category ? "failed to prepare category query: " : "failed to prepare space query: ") +
                  e.what());
    }
    std::vector<SpaceMemoryItem> items;
    try {
      stmt.bind(1, space_id);
      if (by_category) stmt.bind(2, category_text(*category));
      while (stmt.step())
        if (auto item = decode_row(stmt)) items.push_back(std::move(*item));
    } catch (const std::exception& e) {
      throw Error(std::string(by_category ? "failed to query category memories: " : "failed to query space memories: ") +
                  e.what());
    }
    return items;
  }

  std::vector<SpaceMemoryItem> search_space_memories(const std::string& space_id, std::string_view query,
                                                     std::size_t limit) override {
    auto items = list_space_memories(space_id, std::nullopt);
    return rank_space_memories(std::move(items), query, limit);
  }

 private:
  std::mutex mu_;
  sqlite::Connection conn_;
};

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

void end_word(std::string& word, std::vector<std::string>& out) {
  if (word.size() > 1) out.push_back(word);
  word.clear();
}

void end_run(std::vector<std::string>& run, std::vector<std::string>& out) {
  for (std::size_t width = 1; width <= 3; ++width)
    for (std::size_t i = 0; i + width <= run.size(); ++i) {
      std::string gram;
      for (std::size_t k = 0; k < width; ++k) gram += run[i + k];
      out.push_back(std::move(gram));
    }
  run.clear();
}

struct Weighted {
  std::unordered_map<std::string, float> weights;
  float length = 0;
};

}  // namespace

std::string_view category_text(SpaceMemoryCategory category) noexcept {
  switch (category) {
    case SpaceMemoryCategory::episodic:
      return "episodic";
    case SpaceMemoryCategory::procedural:
      return "procedural";
    case SpaceMemoryCategory::semantic:
      break;
  }
  return "semantic";
}

std::shared_ptr<SpaceMemoryStore> open_space_memory_store() {
  sqlite::Connection conn;
  try {
    conn = sqlite::Connection::open(":memory:", sqlite::OpenFlags{false, true, true});
  } catch (const std::exception& e) {
    throw Error(std::string("failed to open in-memory sqlite db: ") + e.what());
  }
  try {
    conn.exec(kSchema);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to initialize space memory schema: ") + e.what());
  }
  return std::make_shared<SqliteSpaceMemoryStore>(std::move(conn));
}

std::vector<std::string> tokenize_for_search(std::string_view text) {
  const std::string lower = to_lower(text);
  std::vector<std::string> out;
  std::string word;
  std::vector<std::string> run;
  for (std::size_t pos = 0; pos < lower.size();) {
    const Utf8Step step = decode_utf8_at(lower, pos);
    const std::string_view bytes = std::string_view(lower).substr(pos, step.length);
    pos += step.length;
    const char32_t c = step.valid ? step.scalar : U'\uFFFD';
    if (is_cjk(c)) {
      end_word(word, out);
      run.emplace_back(bytes);
    } else if (is_alphanumeric(c) || c == U'-' || c == U'_') {
      end_run(run, out);
      word.append(bytes);
    } else {
      end_word(word, out);
      end_run(run, out);
    }
  }
  end_word(word, out);
  end_run(run, out);
  return out;
}

std::vector<SpaceMemoryItem> rank_space_memories(std::vector<SpaceMemoryItem> items, std::string_view query,
                                                 std::size_t limit) {
  if (limit == 0 || items.empty()) return {};
  const auto newer = [](const SpaceMemoryItem& a, const SpaceMemoryItem& b) { return a.created_at_ms > b.created_at_ms; };
  const std::vector<std::string> terms = tokenize_for_search(query);
  if (terms.empty()) {
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
      if (a.confidence != b.confidence) return a.confidence > b.confidence;
      return newer(a, b);
    });
    if (items.size() > limit) items.resize(limit);
    return items;
  }

  std::vector<Weighted> weighted(items.size());
  float total_length = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string tags;
    for (std::size_t t = 0; t < items[i].tags.size(); ++t) tags += (t ? " " : "") + items[i].tags[t];
    const auto title = tokenize_for_search(items[i].title);
    const auto tag_tokens = tokenize_for_search(tags);
    const auto content = tokenize_for_search(items[i].content);
    for (const auto& tok : title) weighted[i].weights[tok] += 3.5f;
    for (const auto& tok : tag_tokens) weighted[i].weights[tok] += 4.0f;
    for (const auto& tok : content) weighted[i].weights[tok] += 1.0f;
    weighted[i].length = static_cast<float>(content.size()) + 2.0f * static_cast<float>(title.size() + tag_tokens.size());
    total_length += weighted[i].length;
  }
  const float n = static_cast<float>(items.size());
  const float average = total_length / n;
  std::unordered_map<std::string, float> df;
  for (const auto& term : terms) {
    if (df.contains(term)) continue;
    float count = 0;
    for (const auto& w : weighted) count += w.weights.contains(term) ? 1.0f : 0.0f;
    df[term] = count;
  }
  const std::string phrase = to_lower(trim(query));

  std::vector<std::pair<float, SpaceMemoryItem>> scored;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const float k = 1.2f * (0.75f * (average > 0 ? weighted[i].length / average : 0.0f) + 0.25f);
    float score = 0;
    for (const auto& term : terms) {
      const auto it = weighted[i].weights.find(term);
      if (it == weighted[i].weights.end()) continue;
      const float w = it->second;
      const float d = df[term];
      const float idf = std::max(std::log((n - d + 0.5f) / (d + 0.5f)), 0.1f);
      score += w * 2.2f * idf / (w + k);
    }
    if (to_lower(items[i].title).find(phrase) != std::string::npos) score += 6.0f;
    if (std::any_of(items[i].tags.begin(), items[i].tags.end(),
                    [&](const std::string& t) { return to_lower(t).find(phrase) != std::string::npos; }))
      score += 5.0f;
    if (to_lower(items[i].content).find(phrase) != std::string::npos) score += 2.0f;
    if (score > 0) {
      const float c = std::clamp(items[i].confidence, 0.0f, 1.0f);
      scored.emplace_back(score * (0.8f + 0.2f * c), std::move(items[i]));
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return newer(a.second, b.second);
  });
  std::vector<SpaceMemoryItem> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(std::move(scored[i].second));
  return out;
}

}  // namespace vq::space_memory
