#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_memory_store/memory_db.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "infra/agent_memory_store/memory_store.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vq::agent_memory {

namespace {

constexpr double kStepWeights[] = {0.92, 0.86, 0.80, 0.75, 0.70};
constexpr std::string_view kFillRationale = "从历史情景记忆回填";
constexpr double kDistilledScore = 0.88;
constexpr std::size_t kMaxSteps = 12;

double clamp_score(double v) {
  if (std::isnan(v)) return 0.05;
  return std::clamp(v, 0.05, 1.0);
}

std::vector<AgentMemory> all_memories(sqlite::Connection& conn) {
  std::vector<AgentMemory> out;
  auto stmt = conn.prepare("SELECT " + std::string(kMemoryColumns) + " FROM memories ORDER BY rowid ASC");
  while (stmt.step()) {
    try {
      out.push_back(decode_memory_row(stmt));
    } catch (const sqlite::SqliteError&) {
      throw;
    } catch (const Error&) {
      // A row that does not decode is passed over.
    }
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(vq::trim(s)); }

void cut_steps(std::vector<MemoryStepContribution>& steps) {
  if (steps.size() >= 2) sort_steps_by_contribution(steps);
  if (steps.size() > kMaxSteps) steps.resize(kMaxSteps);
}

}  // namespace

std::string playbook_id(std::string_view category) { return "proc_" + vq::sha256_hex(category).substr(0, 32); }

void fill_in_and_distill(sqlite::Connection& conn, std::int64_t now_ms) {
  std::vector<AgentMemory> memories;
  try {
    memories = all_memories(conn);
  } catch (const sqlite::SqliteError& e) {
    throw Error(e.what());
  }
  for (const auto& m : memories) {
    if (!vq::trim(m.task_category).empty() && !m.key_steps.empty()) continue;
    std::string category = categorize_task(m.content);
    auto texts = extract_key_steps(m.content);
    std::vector<MemoryStepContribution> steps;
    for (std::size_t i = 0; i < texts.size(); ++i)
      steps.push_back({texts[i], std::nullopt, kStepWeights[i], std::string(kFillRationale)});
    try {
      conn.execute(
          "UPDATE memories SET task_category = ?1, contribution_score = ?2, key_steps_json = ?3 WHERE id = ?4",
          category, kDistilledScore, serialize_key_steps_json(steps), m.id);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to backfill memory: ") + e.what());
    }
  }
  try {
    memories = all_memories(conn);
  } catch (const sqlite::SqliteError& e) {
    throw Error(e.what());
  }
  std::map<std::string, std::vector<MemoryStepContribution>> groups;
  for (const auto& m : memories) {
    if (m.tier != "episodic") continue;
    std::string category = trimmed(m.task_category);
    if (category.empty()) continue;
    auto& steps = groups[category];
    steps.insert(steps.end(), m.key_steps.begin(), m.key_steps.end());
  }
  for (auto& [category, steps] : groups) {
    bool has_playbook = std::any_of(memories.begin(), memories.end(), [&](const auto& m) {
      return m.tier == "procedural" && m.task_category == category;
    });
    if (has_playbook) continue;
    cut_steps(steps);
    try {
      conn.execute(
          "INSERT OR IGNORE INTO memories (id, tier, content, first_written_at_ms, last_recalled_at_ms, "
          "recall_count, task_category, contribution_score, key_steps_json) "
          "VALUES (?1, 'procedural', ?2, ?3, ?3, 1, ?4, ?5, ?6)",
          playbook_id(category), category + " 的可复用执行手册", now_ms, category, kDistilledScore,
          serialize_key_steps_json(steps));
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to distill procedural memory: ") + e.what());
    }
  }
}

AgentMemory upsert_structured_memory(const fs::path& agents_root, std::string_view agent_id, const AgentMemory& given) {
  const fs::path db = agent_memory_db_path(agents_root, agent_id);
  std::lock_guard lock(memory_write_lock(db));
  auto conn = open_agent_memory_db(agents_root, agent_id);
  const std::string select = "SELECT " + std::string(kMemoryColumns) + " FROM memories ";

  std::optional<AgentMemory> existing;
  try {
    const std::string id = trimmed(given.id);
    const std::string category = trimmed(given.task_category);
    std::optional<sqlite::Statement> stmt;
    if (!id.empty()) {
      stmt = conn->prepare(select + "WHERE id = ?1");
      stmt->bind(1, id);
    } else if (trimmed(given.tier) == "procedural" && !category.empty()) {
      stmt = conn->prepare(select + "WHERE tier = 'procedural' AND task_category = ?1 ORDER BY rowid ASC LIMIT 1");
      stmt->bind(1, category);
    }
    if (stmt && stmt->step()) existing = decode_memory_row(*stmt);
  } catch (const std::exception&) {
    existing.reset();
  }

  if (existing) {
    AgentMemory m = std::move(*existing);
    for (const auto& g : given.key_steps) {
      const std::string text = trimmed(g.step);
      auto it = std::find_if(m.key_steps.begin(), m.key_steps.end(),
                             [&](const auto& s) { return ascii_iequal(trimmed(s.step), text); });
      if (it == m.key_steps.end()) {
        it = std::find_if(m.key_steps.begin(), m.key_steps.end(), [&](const auto& s) {
          const std::string own = trimmed(s.step);
          return !own.empty() && (own.find(text) != std::string::npos || text.find(own) != std::string::npos) &&
                 s.tool_or_skill && s.tool_or_skill == g.tool_or_skill;
        });
      }
      if (it != m.key_steps.end()) {
        it->contribution = clamp_score(it->contribution * 0.65 + g.contribution * 0.35 + 0.04);
        if (!vq::trim(g.rationale).empty()) it->rationale = trimmed(g.rationale);
        if (g.tool_or_skill) it->tool_or_skill = g.tool_or_skill;
      } else {
        MemoryStepContribution copy = g;
        copy.contribution = clamp_score(g.contribution);
        m.key_steps.push_back(std::move(copy));
      }
    }
    cut_steps(m.key_steps);
    m.contribution_score = clamp_score(m.contribution_score * 0.65 + given.contribution_score * 0.35 + 0.03);
    if (!vq::trim(given.content).empty()) m.content = trimmed(given.content);
    if (!vq::trim(given.task_category).empty()) m.task_category = trimmed(given.task_category);
    try {
      conn->execute(
          "UPDATE memories SET content = ?1, task_category = ?2, contribution_score = ?3, key_steps_json = ?4 "
          "WHERE id = ?5",
          m.content, m.task_category, m.contribution_score, serialize_key_steps_json(m.key_steps), m.id);
    } catch (const sqlite::SqliteError& e) {
      throw Error(std::string("failed to update structured memory: ") + e.what());
    }
    return m;
  }

  AgentMemory m;
  m.key_steps = given.key_steps;
  for (auto& s : m.key_steps) s.contribution = clamp_score(s.contribution);
  cut_steps(m.key_steps);
  m.id = trimmed(given.id);
  if (m.id.empty()) m.id = prefixed_id("mem_");
  m.tier = trimmed(given.tier);
  if (m.tier.empty()) m.tier = "procedural";
  m.content = trimmed(given.content);
  m.first_written_at_ms = given.first_written_at_ms ? given.first_written_at_ms : std::optional(unix_ms());
  m.last_recalled_at_ms = given.last_recalled_at_ms;
  m.recall_count = given.recall_count;
  m.task_category = trimmed(given.task_category);
  m.contribution_score = clamp_score(given.contribution_score);
  try {
    conn->execute("INSERT INTO memories (" + std::string(kMemoryColumns) +
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                  m.id, m.tier, m.content, m.first_written_at_ms, m.last_recalled_at_ms,
                  static_cast<std::int64_t>(std::min<std::uint64_t>(m.recall_count, INT64_MAX)), m.task_category,
                  m.contribution_score, serialize_key_steps_json(m.key_steps));
  } catch (const sqlite::SqliteError& e) {
    throw Error(std::string("failed to insert structured memory: ") + e.what());
  }
  return m;
}

}  // namespace vq::agent_memory
