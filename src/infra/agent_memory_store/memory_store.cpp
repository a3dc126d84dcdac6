#include "infra/agent_memory_store/memory_store.hpp"

#include "common/error.hpp"
#include "domain/fs/layout.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_memory_store/memory_db.hpp"
#include "infra/agent_store/file_io.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace vq::agent_memory {

fs::path resolve_agent_memory_dir(const fs::path& agents_root, std::string_view agent_id) {
  // Any id names a folder, but only one plain segment of a path: "..", "a/b" or "" would
  // reach a folder outside the agents root.
  const fs::path own = layout::join_key(agents_root, agent_id);
  const std::string id(agent_id);
  if (agents_root.filename() == "agents") return own;
  std::error_code ec;
  if (fs::exists(agents_root / id / "agent.json", ec)) return agents_root / id;
  return agents_root / "agents" / id;
}

namespace {
std::atomic<std::uint64_t> g_memory_writes{0};
}  // namespace

void MemoryWriteLock::unlock() {
  g_memory_writes.fetch_add(1, std::memory_order_release);
  mutex_.unlock();
}

MemoryWriteLock& memory_write_lock(const fs::path& db_path) {
  static std::mutex map_mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<MemoryWriteLock>>();
  std::lock_guard lock(map_mutex);
  auto& slot = (*locks)[db_path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<MemoryWriteLock>();
  return *slot;
}

namespace {

std::string select_sql(std::string_view where) {
  return "SELECT " + std::string(kMemoryColumns) + " FROM memories " + std::string(where);
}

std::vector<AgentMemory> read_all_by_tier(sqlite::Connection& conn) {
  std::vector<AgentMemory> out;
  auto stmt = conn.prepare(select_sql("WHERE tier = ?1 ORDER BY rowid ASC"));
  for (auto tier : kMemoryTiers) {
    stmt.reset();
    stmt.bind(1, tier);
    append_decodable_memory_rows(stmt, out);
  }
  return out;
}

std::vector<AgentMemory> read_listing(const fs::path& root, std::string_view agent_id) {
  auto conn = open_agent_memory_db_for_reading(root, agent_id);
  return read_all_by_tier(*conn);
}

std::optional<AgentMemory> select_one(sqlite::Connection& conn, std::string_view where, std::string_view a,
                                      std::optional<std::string_view> b = std::nullopt) {
  auto stmt = conn.prepare(select_sql(where));
  stmt.bind(1, a);
  if (b) stmt.bind(2, *b);
  if (!stmt.step()) return std::nullopt;
  return decode_memory_row(stmt);
}

[[noreturn]] void not_found(std::string_view id) { fail("NOT_FOUND", "memory '" + std::string(id) + "' not found"); }

std::uint64_t sat_add(std::uint64_t a, std::int64_t b) {
  if (b <= 0) return a;
  auto ub = static_cast<std::uint64_t>(b);
  return a > std::numeric_limits<std::uint64_t>::max() - ub ? std::numeric_limits<std::uint64_t>::max() : a + ub;
}

}  // namespace

namespace {

// The state of a memory database: the count of the process's writes, and the database file and
// its write-ahead log (changed by any write, the process's own or not). None when the database
// does not exist yet.
struct ListingStamp {
  std::uint64_t writes = 0;
  std::optional<agent_store::FileMark> db;
  std::optional<agent_store::FileMark> wal;
  friend bool operator==(const ListingStamp&, const ListingStamp&) = default;
};

std::optional<ListingStamp> listing_stamp(const fs::path& db) {
  ListingStamp stamp{g_memory_writes.load(std::memory_order_acquire), agent_store::file_mark(db),
                     agent_store::file_mark(fs::path(db.string() + "-wal"))};
  if (!stamp.db) return std::nullopt;
  return stamp;
}

// The last listings read, each with the state of its database when it was read: every turn of
// an agent lists its memories, and an unchanged database is listed again without opening it.
// A few small listings are kept.
class ListingCache {
 public:
  std::optional<std::vector<AgentMemory>> find(const fs::path& db, const ListingStamp& stamp) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->db != db) continue;
      if (it->stamp != stamp) {
        entries_.erase(it);
        return std::nullopt;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().memories;
    }
    return std::nullopt;
  }
  void keep(const fs::path& db, const ListingStamp& stamp, const std::vector<AgentMemory>& memories) {
    std::size_t bytes = 0;
    for (const auto& m : memories) bytes += m.content.size();
    if (bytes > kMaxListingBytes) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.db == db; });
    entries_.push_front(Entry{db, stamp, memories});
    while (entries_.size() > kMaxListings) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kMaxListings = 8;
  static constexpr std::size_t kMaxListingBytes = 256 * 1024;
  struct Entry {
    fs::path db;
    ListingStamp stamp;
    std::vector<AgentMemory> memories;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

ListingCache& listing_cache() {
  static auto* cache = new ListingCache();
  return *cache;
}

}  // namespace

std::vector<AgentMemory> list_memories(const fs::path& root, std::string_view agent_id) {
  const fs::path db = agent_memory_db_path(root, agent_id);
  // Taken before the read: a write meanwhile shows as another stamp next time.
  const auto stamp = listing_stamp(db);
  if (stamp)
    if (auto kept = listing_cache().find(db, *stamp)) return std::move(*kept);
  auto memories = read_listing(root, agent_id);
  bool needs_pass = std::any_of(memories.begin(), memories.end(),
                                [](const auto& m) { return vq::trim(m.task_category).empty(); });
  if (!needs_pass) {
    if (stamp) listing_cache().keep(db, *stamp, memories);
    return memories;
  }
  {
    std::lock_guard lock(memory_write_lock(db));
    auto conn = open_agent_memory_db(root, agent_id);
    fill_in_and_distill(*conn, unix_ms());
  }
  return read_listing(root, agent_id);
}

std::vector<AgentMemory> search_memories(const fs::path& root, std::string_view agent_id,
                                         const std::optional<std::string>& tier,
                                         const std::optional<std::string>& query) {
  if (tier && !is_memory_tier(*tier)) fail("INVALID_ARGUMENT", "invalid memory tier: " + *tier);
  std::optional<std::string> needle;
  if (query) {
    auto t = vq::trim(*query);
    if (!t.empty()) needle = vq::to_lower(t);
  }
  auto all = list_memories(root, agent_id);
  std::vector<AgentMemory> out;
  for (auto& m : all) {
    if (tier && m.tier != *tier) continue;
    if (needle && vq::to_lower(m.id).find(*needle) == std::string::npos &&
        vq::to_lower(m.content).find(*needle) == std::string::npos)
      continue;
    out.push_back(std::move(m));
  }
  return out;
}

AgentMemory get_memory(const fs::path& root, std::string_view agent_id, std::string_view memory_id) {
  auto conn = open_agent_memory_db_for_reading(root, agent_id);
  auto m = select_one(*conn, "WHERE id = ?1", memory_id);
  if (!m) not_found(memory_id);
  return *m;
}

AgentMemory save_memory(const fs::path& root, std::string_view agent_id, std::string_view tier,
                        const std::optional<std::string>& memory_id, std::string_view content) {
  const std::string text(vq::trim(content));
  if (!is_memory_tier(tier) || text.empty())
    fail("INVALID_ARGUMENT", "memory requires a valid tier and nonempty content");
  const fs::path db = agent_memory_db_path(root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(root, agent_id);
  if (memory_id) {
    auto m = select_one(*conn, "WHERE id = ?1 AND tier = ?2", *memory_id, tier);
    if (!m) not_found(*memory_id);
    try {
      conn->execute("UPDATE memories SET content = ?1 WHERE id = ?2 AND tier = ?3", text, *memory_id, tier);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to update memory: ") + e.what());
    }
    m->content = text;
    return *m;
  }
  AgentMemory m;
  m.id = prefixed_id("mem_");
  m.tier = std::string(tier);
  m.content = text;
  m.first_written_at_ms = unix_ms();
  try {
    conn->execute("INSERT INTO memories (" + std::string(kMemoryColumns) +
                      ") VALUES (?1, ?2, ?3, ?4, NULL, 0, '', 0.5, '[]')",
                  m.id, m.tier, m.content, m.first_written_at_ms);
  } catch (const sqlite::SqliteError& e) {
    throw Error(std::string("failed to insert memory: ") + e.what());
  }
  return m;
}

AgentMemory update_memory(const fs::path& root, std::string_view agent_id, std::string_view memory_id,
                          const std::optional<std::string>& tier, std::string_view content) {
  if (tier && !is_memory_tier(*tier)) fail("INVALID_ARGUMENT", "invalid memory tier: " + *tier);
  const std::string text(vq::trim(content));
  if (text.empty()) fail("INVALID_ARGUMENT", "memory content is required");
  const fs::path db = agent_memory_db_path(root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(root, agent_id);
  auto m = select_one(*conn, "WHERE id = ?1", memory_id);
  if (!m) not_found(memory_id);
  if (tier) m->tier = *tier;
  m->content = text;
  try {
    conn->execute("UPDATE memories SET tier = ?1, content = ?2 WHERE id = ?3", m->tier, m->content, memory_id);
  } catch (const sqlite::SqliteError& e) {
    throw Error(std::string("failed to update memory: ") + e.what());
  }
  return *m;
}

std::int64_t record_recall(const fs::path& root, std::string_view agent_id, const std::vector<AgentMemory>& memories) {
  if (memories.empty()) return unix_ms();
  const fs::path db = agent_memory_db_path(root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(root, agent_id);
  const std::int64_t now = unix_ms();
  for (const auto& m : memories) {
    try {
      conn->execute(
          "UPDATE memories SET last_recalled_at_ms = ?1, recall_count = recall_count + 1 WHERE id = ?2 AND tier = ?3",
          now, m.id, m.tier);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to update recall: ") + e.what());
    }
  }
  return now;
}

bool delete_memory(const fs::path& root, std::string_view agent_id, std::string_view memory_id) {
  const fs::path db = agent_memory_db_path(root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(root, agent_id);
  try {
    return conn->execute("DELETE FROM memories WHERE id = ?1", memory_id) > 0;
  } catch (const sqlite::SqliteError& e) {
    throw Error(std::string("failed to delete memory: ") + e.what());
  }
}

nlohmann::ordered_json memory_statistics(const fs::path& dir) {
  const fs::path agents = dir.filename() == "agents" ? dir : dir / "agents";
  std::uint64_t total = 0, recalls = 0, recalled = 0, with_memory = 0;
  std::map<std::string, std::uint64_t> per_tier;
  std::error_code ec;
  fs::directory_iterator it(agents, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec)) continue;
      const fs::path db = it->path() / "memory.db";
      if (!fs::is_regular_file(db, entry_ec)) continue;
      const std::string name = it->path().filename().string();
      // Listing applies the fill-in and distillation pass; its result is not needed here.
      try {
        (void)list_memories(agents, name);
      } catch (const std::exception&) {
      }
      try {
        auto conn = sqlite::open_readonly_sqlite_pool_connection(db.string());
        auto stmt = conn->prepare(
            "SELECT tier, COUNT(*), COALESCE(SUM(recall_count), 0), "
            "SUM(CASE WHEN recall_count > 0 THEN 1 ELSE 0 END) FROM memories GROUP BY tier");
        bool any = false;
        while (stmt.step()) {
          try {
            std::string tier = stmt.get<std::string>(0);
            std::int64_t count = stmt.get<std::int64_t>(1);
            std::int64_t sum = stmt.get<std::int64_t>(2);
            std::int64_t hit = stmt.get<std::int64_t>(3);
            any = true;
            total = sat_add(total, count);
            if (is_memory_tier(tier)) per_tier[tier] = sat_add(per_tier[tier], count);
            recalls = sat_add(recalls, sum);
            recalled = sat_add(recalled, hit);
          } catch (const sqlite::SqliteError&) {
            // A row that cannot be read is skipped.
          }
        }
        if (any) with_memory = sat_add(with_memory, 1);
      } catch (const std::exception&) {
        // An agent whose database cannot be read is skipped.
      }
    }
  }
  nlohmann::ordered_json out;
  out["totalMemories"] = total;
  out["episodicCount"] = per_tier["episodic"];
  out["semanticCount"] = per_tier["semantic"];
  out["proceduralCount"] = per_tier["procedural"];
  out["totalRecalls"] = recalls;
  out["recalledMemories"] = recalled;
  out["neverRecalledMemories"] = total > recalled ? total - recalled : 0;
  out["recallCoverageRate"] = total == 0 ? 0.0 : static_cast<double>(recalled) / static_cast<double>(total);
  out["agentsWithMemory"] = with_memory;
  return out;
}

AgentMemory save_structured_memory(const fs::path& root, std::string_view agent_id, const AgentMemory& memory) {
  const fs::path db = agent_memory_db_path(root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(root, agent_id);
  const std::string steps = serialize_key_steps_json(memory.key_steps);
  if (select_one(*conn, "WHERE id = ?1", memory.id)) {
    try {
      conn->execute(
          "UPDATE memories SET content = ?1, task_category = ?2, contribution_score = ?3, key_steps_json = ?4 "
          "WHERE id = ?5",
          memory.content, memory.task_category, memory.contribution_score, steps, memory.id);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to update structured memory: ") + e.what());
    }
  } else {
    try {
      conn->execute("INSERT INTO memories (" + std::string(kMemoryColumns) +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                    memory.id, memory.tier, memory.content, memory.first_written_at_ms, memory.last_recalled_at_ms,
                    static_cast<std::int64_t>(memory.recall_count), memory.task_category, memory.contribution_score,
                    steps);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to insert structured memory: ") + e.what());
    }
  }
  auto stored = select_one(*conn, "WHERE id = ?1", memory.id);
  return stored ? *stored : memory;
}

SqliteAgentMemoryStore::SqliteAgentMemoryStore(const fs::path& data_dir) : agents_root_(data_dir / "agents") {}

std::vector<AgentMemory> SqliteAgentMemoryStore::list_memories(std::string_view agent_id) {
  return agent_memory::list_memories(agents_root_, agent_id);
}

void SqliteAgentMemoryStore::record_recall(std::string_view agent_id, const std::vector<AgentMemory>& memories) {
  (void)agent_memory::record_recall(agents_root_, agent_id, memories);
}

void SqliteAgentMemoryStore::append_episodic_memory(std::string_view agent_id, std::string_view text) {
  auto t = vq::trim(text);
  if (t.empty()) return;
  (void)agent_memory::save_memory(agents_root_, agent_id, "episodic", std::nullopt, t);
}

void SqliteAgentMemoryStore::upsert_structured_memory(std::string_view agent_id, const AgentMemory& memory) {
  (void)agent_memory::upsert_structured_memory(agents_root_, agent_id, memory);
}

AgentMemory SqliteAgentMemoryStore::save_memory(std::string_view agent_id, std::string_view tier,
                                                const std::optional<std::string>& memory_id, std::string_view content) {
  return agent_memory::save_memory(agents_root_, agent_id, tier, memory_id, content);
}

AgentMemory SqliteAgentMemoryStore::save_structured_memory(std::string_view agent_id, const AgentMemory& memory) {
  return agent_memory::save_structured_memory(agents_root_, agent_id, memory);
}

RecallMatch score_memory_for_recall(const AgentMemory& m, const std::optional<std::string>& category,
                                    const std::optional<std::string>& query) {
  RecallMatch r;
  const std::string cat = vq::to_lower(m.task_category);
  const std::string content = vq::to_lower(m.content);
  if (category) {
    if (!cat.empty() && (cat.find(*category) != std::string::npos || category->find(cat) != std::string::npos))
      r.category = 1.0;
    else if (content.find(*category) != std::string::npos)
      r.category = 0.4;
    else
      r.category = 0.0;
  }
  if (query) {
    std::vector<std::string> terms;
    std::string_view rest = *query;
    while (true) {
      rest = vq::trim(rest);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size()) {
        auto step = decode_utf8_at(rest, end);
        if (step.valid && is_white_space(step.scalar)) break;
        end += step.length;
      }
      terms.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    std::size_t matched = 0;
    for (const auto& term : terms) {
      bool hit = cat.find(term) != std::string::npos || content.find(term) != std::string::npos;
      for (const auto& s : m.key_steps) {
        if (hit) break;
        hit = vq::to_lower(s.step).find(term) != std::string::npos ||
              vq::to_lower(s.rationale).find(term) != std::string::npos ||
              (s.tool_or_skill && vq::to_lower(*s.tool_or_skill).find(term) != std::string::npos);
      }
      if (hit) ++matched;
    }
    r.query = terms.empty() ? 0.0 : static_cast<double>(matched) / static_cast<double>(terms.size());
  }
  const double p = std::isnan(m.contribution_score) ? 0.0 : std::clamp(m.contribution_score, 0.0, 1.0);
  r.score = 2.0 * r.category + 1.5 * r.query + 1.5 * p + 0.15 * std::log(static_cast<double>(m.recall_count) + 1.0);
  return r;
}

}  // namespace vq::agent_memory
