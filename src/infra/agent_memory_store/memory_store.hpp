#pragma once
// The agents' memory databases: listing (which also fills in task categories and key
// steps and distils procedural playbooks), searching, saving, updating, recalling, the
// structured merge and statistics over all agents.
//
// Every write to one database holds that database's write lock. All calls block; run them
// on the blocking pool. Failures throw vq::Error.
#include "domain/agent/agent_memory.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::agent_memory {

namespace fs = std::filesystem;

// The agent's folder for memories: root/<id> when root's last component is "agents";
// otherwise root/<id> when root/<id>/agent.json exists; otherwise root/agents/<id>.
// Any id that is one plain path segment is served ("foo", "my-agent", "agt_…"); "", ".", ".."
// and ids holding "/", "\" or NUL fail "[INVALID_ARGUMENT] invalid path segment '<id>'" before
// any path is built.
fs::path resolve_agent_memory_dir(const fs::path& agents_root, std::string_view agent_id);

// The write lock of one memory database: each release counts one more write of the process's
// memory databases (a listing kept from before it is not answered again).
class MemoryWriteLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock();

 private:
  std::mutex mutex_;
};

// The write lock of one memory database (the agent folder joined with "memory.db").
MemoryWriteLock& memory_write_lock(const fs::path& db_path);

std::vector<AgentMemory> list_memories(const fs::path& agents_root, std::string_view agent_id);
std::vector<AgentMemory> search_memories(const fs::path& agents_root, std::string_view agent_id,
                                         const std::optional<std::string>& tier,
                                         const std::optional<std::string>& query);
AgentMemory get_memory(const fs::path& agents_root, std::string_view agent_id, std::string_view memory_id);
AgentMemory save_memory(const fs::path& agents_root, std::string_view agent_id, std::string_view tier,
                        const std::optional<std::string>& memory_id, std::string_view content);
AgentMemory update_memory(const fs::path& agents_root, std::string_view agent_id, std::string_view memory_id,
                          const std::optional<std::string>& tier, std::string_view content);
// Marks the memories as recalled now (one time for all of them).
// Returns the time (Unix milliseconds) written as the last recall.
std::int64_t record_recall(const fs::path& agents_root, std::string_view agent_id,
                           const std::vector<AgentMemory>& memories);
// Deletes one memory under the write lock; false when no memory has that id.
bool delete_memory(const fs::path& agents_root, std::string_view agent_id, std::string_view memory_id);
// Merges a structured memory into the memory of the same id, or into the procedural
// memory of the same category, or inserts it.
AgentMemory upsert_structured_memory(const fs::path& agents_root, std::string_view agent_id,
                                     const AgentMemory& memory);
// Stores a structured memory under its own id: inserts the row, or, when the id exists,
// replaces its content, task category, contribution score and key steps. Returns the row
// as stored.
AgentMemory save_structured_memory(const fs::path& agents_root, std::string_view agent_id, const AgentMemory& memory);
// Figures over every agent of the folder (the data directory or its agents folder).
nlohmann::ordered_json memory_statistics(const fs::path& dir);

// What the chat runtime and the reflection job use.
class AgentMemoryStore {
 public:
  virtual ~AgentMemoryStore() = default;
  virtual std::vector<AgentMemory> list_memories(std::string_view agent_id) = 0;
  virtual void record_recall(std::string_view agent_id, const std::vector<AgentMemory>& memories) = 0;
  virtual void append_episodic_memory(std::string_view agent_id, std::string_view text) = 0;
  virtual void upsert_structured_memory(std::string_view agent_id, const AgentMemory& memory) = 0;
  // The two saves of the memory methods: a plain memory (new, or new content for an existing
  // id of that tier) and a structured memory stored under its own id.
  virtual AgentMemory save_memory(std::string_view agent_id, std::string_view tier,
                                  const std::optional<std::string>& memory_id, std::string_view content) = 0;
  virtual AgentMemory save_structured_memory(std::string_view agent_id, const AgentMemory& memory) = 0;
};

// The store over D/agents of a data directory.
class SqliteAgentMemoryStore final : public AgentMemoryStore {
 public:
  explicit SqliteAgentMemoryStore(const fs::path& data_dir);
  std::vector<AgentMemory> list_memories(std::string_view agent_id) override;
  void record_recall(std::string_view agent_id, const std::vector<AgentMemory>& memories) override;
  void append_episodic_memory(std::string_view agent_id, std::string_view text) override;
  void upsert_structured_memory(std::string_view agent_id, const AgentMemory& memory) override;
  AgentMemory save_memory(std::string_view agent_id, std::string_view tier, const std::optional<std::string>& memory_id,
                          std::string_view content) override;
  AgentMemory save_structured_memory(std::string_view agent_id, const AgentMemory& memory) override;

 private:
  fs::path agents_root_;
};

// Recall ranking of the memory tools: category match, query match, contribution and
// past recalls. `category` and `query` are already trimmed and lower-cased (none when empty).
struct RecallMatch {
  double category = 0.5;
  double query = 0.5;
  double score = 0;
};
RecallMatch score_memory_for_recall(const AgentMemory& memory, const std::optional<std::string>& category,
                                    const std::optional<std::string>& query);

}  // namespace vq::agent_memory
