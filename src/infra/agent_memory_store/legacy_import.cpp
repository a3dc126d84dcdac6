#include "common/fs/read_file.hpp"
#include "common/json/node.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_db.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <sstream>

namespace vq::agent_memory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file's text, at most `limit` bytes of it; a FIFO there is refused, never waited on.
std::optional<std::string> read_text(const fs::path& path, std::error_code& ec, std::size_t limit) {
  return read_file(path, ec, limit, Links::follow);
}

// The agent's memory key from its agent.json. A key that is not one plain folder name
// would lead the import out of the memory folder, so it counts as no key.
std::optional<std::string> memory_key(const fs::path& agent_dir) {
  std::error_code ec;
  auto text = read_text(agent_dir / "agent.json", ec, kConfigReadBound);
  if (!text) return std::nullopt;
  try {
    json doc = vq::json::parse_value(*text);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("memoryKey");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string key = it->get<std::string>();
    if (key.empty() || !layout::is_plain_segment(key)) return std::nullopt;
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view note_tier(const std::string& stem) {
  if (stem.find("semantic") != std::string::npos) return "semantic";
  if (stem.find("procedural") != std::string::npos) return "procedural";
  return "episodic";
}

AgentMemory plain_memory(std::string id, std::string_view tier, std::string content) {
  AgentMemory m;
  m.id = std::move(id);
  m.tier = std::string(tier);
  m.content = std::move(content);
  return m;
}

// The memories of one tier in one folder; nullopt drops the tier of this folder.
std::optional<std::vector<AgentMemory>> tier_memories(const fs::path& folder, std::string_view tier) {
  const fs::path file = folder / (std::string(tier) + ".json");
  std::error_code ec;
  std::vector<AgentMemory> out;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return out;
      return std::nullopt;
    }
    std::vector<fs::path> notes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      const fs::path& p = it->path();
      if (p.extension() != ".md") continue;
      if (note_tier(p.stem().string()) != tier) continue;
      notes.push_back(p);
    }
    if (ec) return std::nullopt;
    std::sort(notes.begin(), notes.end());
    for (const auto& note : notes) {
      auto text = read_text(note, ec, kWholeReadBound);
      if (!text || fs::is_directory(note, ec)) return std::nullopt;
      if (vq::trim(*text).empty()) continue;
      out.push_back(plain_memory("legacy_" + note.stem().string(), tier, std::move(*text)));
    }
    return out;
  }
  if (fs::is_directory(file, ec)) return std::nullopt;
  auto text = read_text(file, ec, kWholeReadBound);
  if (!text) return std::nullopt;
  try {
    json doc = vq::json::parse_value(*text);
    if (!doc.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const auto& e = doc[i];
      if (e.is_string())
        out.push_back(plain_memory("legacy_" + std::string(tier) + "_" + std::to_string(i), tier, e.get<std::string>()));
      else if (e.is_object())
        out.push_back(read_agent_memory_value(e));
      else
        return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

void import_legacy_memories(sqlite::Connection& conn, const fs::path& agents_root, const fs::path& agent_dir) {
  fs::path base = agents_root;
  if (agents_root.filename() == "agents") base = agents_root.has_parent_path() ? agents_root.parent_path() : agents_root;
  std::vector<fs::path> candidates;
  if (auto key = memory_key(agent_dir)) candidates.push_back(layout::legacy_agent_memory_dir(base, *key));
  candidates.push_back(agent_dir / "memory");

  for (const auto& folder : candidates) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (auto tier : kMemoryTiers) {
      auto memories = tier_memories(folder, tier);
      if (!memories) continue;
      for (const auto& m : *memories) {
        if (m.recall_count > static_cast<std::uint64_t>(INT64_MAX)) continue;
        try {
          conn.execute(
              "INSERT OR IGNORE INTO memories (id, tier, content, first_written_at_ms, last_recalled_at_ms, "
              "recall_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              m.id, m.tier, m.content, m.first_written_at_ms, m.last_recalled_at_ms,
              static_cast<std::int64_t>(m.recall_count));
        } catch (const std::exception&) {
          // That one memory is left out.
        }
      }
    }
  }
}

}  // namespace vq::agent_memory
