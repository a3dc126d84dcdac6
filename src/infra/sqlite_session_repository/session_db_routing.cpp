#include "infra/sqlite_session_repository/session_db_routing.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"

namespace vq::session {

namespace fs = std::filesystem;

namespace {

struct CacheEntry {
  std::string path;
  bool verified = false;
};

struct LocationCache {
  std::mutex mu;
  std::map<std::string, std::map<std::string, CacheEntry, std::less<>>, std::less<>> by_data_dir;
};

LocationCache& location_cache() {
  static auto* cache = new LocationCache();
  return *cache;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool holds_agent_json(const fs::path& agent_folder) {
  std::error_code ec;
  return fs::is_regular_file(agent_folder / "agent.json", ec);
}

bool named_assistant(const fs::path& agent_json) {
  std::error_code ec;
  const auto bytes = read_file(agent_json, ec, kConfigReadBound, Links::follow);
  if (!bytes) return false;
  auto doc = vq::json::parse_value_or_discarded(*bytes);
  if (!doc.is_object()) return false;
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  return text == "助理" || text == "Mivra";
}

// An id usable as an agent folder: valid, and either "agt_..." or an existing agent.
bool names_agent(const std::string& data_dir, std::string_view id) {
  if (!is_valid_owner_id(id)) return false;
  if (id.starts_with("agt_")) return true;
  return holds_agent_json(fs::path(agents_dir(data_dir)) / std::string(id));
}

}  // namespace

std::string agents_dir(const std::string& data_dir) { return layout::agents_dir(data_dir).string(); }

std::string agent_session_db_path(const std::string& data_dir, std::string_view agent_id) {
  return layout::agent_session_db_path(data_dir, agent_id).string();
}

SessionDbLocation resolved_session_db_location() { return SessionDbLocation{layout::resolve_data_dir().string(), std::nullopt}; }

SessionDatabaseHandle open_session_database_at(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);  // a failure is reported by the set-up below
  }
  ensure_session_schema(path);
  return SessionDatabaseHandle{path, parent.string()};
}

std::vector<std::string> candidate_session_dbs(const SessionDbLocation& location) {
  if (location.pinned_db_path) return {*location.pinned_db_path};
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(agents_dir(location.data_dir), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto db = it->path() / "session.db";
    std::error_code exists_ec;
    if (fs::exists(db, exists_ec)) out.push_back(db.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_valid_owner_id(std::string_view id) noexcept {
  return layout::is_plain_segment(id);
}

bool session_exists_in_db(sqlite::Connection& conn, const std::string& session_id) {
  auto stmt = conn.prepare("SELECT 1 FROM sessions WHERE id = ?1 LIMIT 1");
  stmt.bind(1, session_id);
  return stmt.step();
}

std::optional<std::string> cached_session_db(const SessionDbLocation& location, const std::string& session_id,
                                             bool verified_only) {
  std::string path;
  {
    auto& cache = location_cache();
    std::lock_guard lock(cache.mu);
    auto dir = cache.by_data_dir.find(location.data_dir);
    if (dir == cache.by_data_dir.end()) return std::nullopt;
    auto entry = dir->second.find(session_id);
    if (entry == dir->second.end()) return std::nullopt;
    if (verified_only && !entry->second.verified) return std::nullopt;
    path = entry->second.path;
  }
  if (!file_exists(path)) return std::nullopt;
  return path;
}

void remember_session_db(const std::string& data_dir, const std::string& session_id, const std::string& db_path,
                         bool verified) {
  auto& cache = location_cache();
  std::lock_guard lock(cache.mu);
  cache.by_data_dir[data_dir][session_id] = CacheEntry{db_path, verified};
}

void forget_session_db(const SessionDbLocation& location, const std::string& session_id) {
  auto& cache = location_cache();
  std::lock_guard lock(cache.mu);
  auto dir = cache.by_data_dir.find(location.data_dir);
  if (dir != cache.by_data_dir.end()) dir->second.erase(session_id);
}

std::optional<std::string> locate_session_db(const SessionDbLocation& location, const std::string& session_id) {
  if (!location.pinned_db_path) {
    if (auto hit = cached_session_db(location, session_id, true)) return hit;
  }
  std::optional<std::string> failure;
  auto keep = [&](const std::string& path, const char* error) {
    if (!failure) failure = fmt::format("failed to look up session {} in {}: {}", session_id, path, error);
  };
  for (const auto& path : candidate_session_dbs(location)) {
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(sqlite::open_readonly_sqlite_pool_connection(path));
    } catch (const vq::Error& e) {
      keep(path, e.what());
      continue;
    }
    try {
      if (sqlite::lookup_sqlite_fact(path, kHasSessionsTableFact) != true) {
        bool has_table = (*conn)->query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sessions')");
        if (!has_table) continue;
        sqlite::record_sqlite_fact(path, kHasSessionsTableFact);
      }
      if (!session_exists_in_db(**conn, session_id)) continue;
    } catch (const vq::Error& e) {
      keep(path, e.what());
      continue;
    }
    if (!location.pinned_db_path) remember_session_db(location.data_dir, session_id, path, true);
    return path;
  }
  if (failure) throw vq::Error(*failure);
  return std::nullopt;
}

std::string ensure_default_agent(const SessionDbLocation& location, std::optional<std::string_view> project_id) {
  if (location.pinned_db_path) return *location.pinned_db_path;
  const fs::path agents(agents_dir(location.data_dir));
  if (project_id) {
    auto id = trim_space(*project_id);
    if (names_agent(location.data_dir, id)) {
      std::error_code ec;
      fs::create_directories(agents / std::string(id), ec);
      return agent_session_db_path(location.data_dir, id);
    }
  }
  std::vector<std::string> candidates;
  std::error_code ec;
  fs::directory_iterator it(agents, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dir_ec;
      if (!it->is_directory(dir_ec)) continue;
      auto name = it->path().filename().string();
      if (name.starts_with("agt_") && holds_agent_json(it->path())) candidates.push_back(name);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& name : candidates)
    if (named_assistant(agents / name / "agent.json")) return agent_session_db_path(location.data_dir, name);
  if (!candidates.empty()) return agent_session_db_path(location.data_dir, candidates.front());
  fs::create_directories(agents / "agt_default", ec);
  return agent_session_db_path(location.data_dir, "agt_default");
}

namespace {

// A key is handed on only when it names an agent that exists: an unknown "agt_" id would make
// the per-agent rule create a folder and a database for an agent nobody has.
std::string default_placement(const SessionDbLocation& location, const std::string& session_id) {
  if (session_id.starts_with("agt_") && is_valid_owner_id(session_id) &&
      holds_agent_json(fs::path(agents_dir(location.data_dir)) / session_id))
    return ensure_default_agent(location, session_id);
  return ensure_default_agent(location, std::nullopt);
}

}  // namespace

std::string resolve_session_db_path(const SessionDbLocation& location, const std::string& session_id) {
  if (location.pinned_db_path) return *location.pinned_db_path;
  try {
    if (auto found = locate_session_db(location, session_id)) return *found;
  } catch (const vq::Error&) {
    // A failed lookup falls through to the remembered or default placement.
  }
  if (auto cached = cached_session_db(location, session_id, false)) return *cached;
  return default_placement(location, session_id);
}

sqlite::PooledConnection open_session_db_for_store(const SessionDbLocation& location, const std::string& session_id) {
  if (location.pinned_db_path) return open_session_db_connection(*location.pinned_db_path);
  if (auto found = locate_session_db(location, session_id)) return open_session_db_connection(*found);
  if (auto cached = cached_session_db(location, session_id, false)) return open_session_db_connection(*cached);
  return open_session_db_connection(default_placement(location, session_id));
}

}  // namespace vq::session
