#include "biz/agent_workspace/workspace_backend.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/agent_store/agent_tool_provider.hpp"
#include "infra/sqlite/pool.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::agent_workspace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

namespace {

bool id_chars(std::string_view id) noexcept {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

session::SqliteSessionStore store_at(const std::string& db_path, const fs::path& data_dir) {
  return session::SqliteSessionStore(session::SessionDbLocation{data_dir.string(), db_path});
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The newest message of the turn whose metadata names both a workspace root and a space id.
void find_fallback_roots(sqlite::Connection& conn, const std::string& session_id, TurnResources& out) {
  if (out.turn.metadata_json) {
    const auto meta = vq::json::parse_value_or_discarded(*out.turn.metadata_json);
    if (meta.is_object() && meta.contains("resourceWorkspaceRoot")) return;
  }
  auto stmt = conn.prepare(
      "SELECT metadata_json FROM messages\n"
      "WHERE session_id = ?1 AND turn_id = ?2 AND metadata_json IS NOT NULL\n"
      "ORDER BY created_at_unix_ms DESC, rowid DESC");
  stmt.bind(1, session_id);
  stmt.bind(2, out.turn.id);
  while (stmt.step()) {
    const auto meta = vq::json::parse_value_or_discarded(stmt.get<std::string>(0));
    if (!meta.is_object()) continue;
    const auto root = meta.find("resourceWorkspaceRoot");
    const auto space = meta.find("resourceSpaceId");
    if (root == meta.end() || space == meta.end() || !root->is_string() || !space->is_string()) continue;
    out.fallback_workspace_root = root->get<std::string>();
    out.fallback_space_id = space->get<std::string>();
    return;
  }
}

// The session of `db_path` with the resource records of its turns; none when the row is missing.
std::optional<LocatedSession> load_located(const std::string& db_path, const fs::path& data_dir,
                                           const std::string& session_id) {
  const auto store = store_at(db_path, data_dir);
  auto row = store.get_session_row(session_id);
  if (!row) return std::nullopt;
  LocatedSession located{std::move(*row), {}};
  auto conn = sqlite::acquire_sqlite_pool_connection(db_path, false);
  for (auto& turn : store.list_turns_for_session(session_id)) {
    TurnResources r{std::move(turn), std::nullopt, std::nullopt};
    find_fallback_roots(*conn, session_id, r);
    located.turns.push_back(std::move(r));
  }
  return located;
}

}  // namespace

bool is_principal_session_id(std::string_view id) noexcept { return id == "principal" || id == "principal-compose"; }

bool is_resource_session_id(std::string_view id) noexcept { return id_chars(id); }

std::optional<std::string> AgentWorkspaceBackend::session_db(const std::string& session_id) const {
  auto path = session::locate_session_db(session::SessionDbLocation{data_dir_.string(), std::nullopt}, session_id);
  if (!path || !file_exists(*path)) return std::nullopt;
  return path;
}

std::vector<AgentProfile> AgentWorkspaceBackend::list_agents() const {
  return agent_store::list_agent_profiles(agent_store::default_agents_dir(data_dir_), {}, std::nullopt);
}

AgentProfile AgentWorkspaceBackend::read_agent(std::string_view agent_id) const {
  return agent_store::read_agent_profile(agent_store::default_agents_dir(data_dir_), agent_id, {}, std::nullopt);
}

fs::path AgentWorkspaceBackend::agent_workspace_folder(std::string_view agent_id) const {
  return layout::agent_workspace_dir(data_dir_, std::string(agent_id));
}

SessionRecord AgentWorkspaceBackend::create_agent_session(const std::string& agent_id, const std::string& title) const {
  if (!is_valid_agent_id(agent_id)) throw Error(std::string(kAgentDirNameError));
  (void)read_agent(agent_id);  // only an agent whose profile can be read gets a session
  const std::string db = session::agent_session_db_path(data_dir_.string(), agent_id);
  std::error_code ec;
  fs::create_directories(fs::path(db).parent_path(), ec);
  if (ec) throw Error(os_error_text(ec));  // passed on as the system gave it
  const SessionRecord created = store_at(db, data_dir_).create_session(title, agent_id);
  auto back = store_at(db, data_dir_).get_session_row(created.id);
  if (!back) throw Error("created session row missing in " + db);
  return *back;
}

std::optional<SessionRecord> AgentWorkspaceBackend::get_session(const std::string& session_id) const {
  const auto db = session_db(session_id);
  if (!db) return std::nullopt;
  return store_at(*db, data_dir_).get_session_row(session_id);
}

std::optional<std::vector<TurnRecord>> AgentWorkspaceBackend::list_turns(const std::string& session_id) const {
  const auto db = session_db(session_id);
  if (!db) return std::nullopt;
  const auto store = store_at(*db, data_dir_);
  if (!store.get_session_row(session_id)) return std::nullopt;
  return store.list_turns_for_session(session_id);
}

std::optional<LocatedSession> AgentWorkspaceBackend::locate_session(const std::string& session_id) const {
  if (!is_resource_session_id(session_id)) throw Error("[FORBIDDEN] invalid sessionId");
  const auto db = session_db(session_id);
  if (!db) return std::nullopt;
  auto located = load_located(*db, data_dir_, session_id);
  if (!located) throw Error("[FORBIDDEN] session not found");
  return located;
}

std::optional<LocatedSession> AgentWorkspaceBackend::session_for_turn(const std::string& agent_id,
                                                                     const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& turn_id) const {
  if (!session_id) return std::nullopt;
  const bool principal = is_principal_session_id(*session_id);
  try {
    if (auto found = locate_session(*session_id)) return found;
    if (!principal) return std::nullopt;
  } catch (const Error& e) {
    if (!principal || std::string_view(e.what()) != "[FORBIDDEN] session not found") throw;
  }
  if (!id_chars(agent_id)) return std::nullopt;
  const std::string db = session::agent_session_db_path(data_dir_.string(), agent_id);
  if (!file_exists(db)) return std::nullopt;
  const auto store = store_at(db, data_dir_);
  std::optional<std::string> chosen;
  const std::string turn(turn_id ? trim(*turn_id) : std::string_view{});
  if (!turn.empty()) {
    auto conn = sqlite::acquire_sqlite_pool_connection(db, false);
    chosen = conn->query_optional<std::string>("SELECT session_id FROM turns WHERE id = ?1 LIMIT 1", turn);
  } else {
    for (const auto& s : store.list_sessions(std::nullopt)) {
      if (s.archived) continue;
      if (!store.list_turns_for_session(s.id).empty()) {
        chosen = s.id;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  return load_located(db, data_dir_, *chosen);
}

std::optional<std::vector<StoredSessionMessage>> AgentWorkspaceBackend::session_messages(
    const std::string& session_id) const {
  const auto db = session_db(session_id);
  if (!db) return std::nullopt;
  const auto store = store_at(*db, data_dir_);
  if (!store.get_session_row(session_id)) return std::nullopt;
  return store.list_session_messages(session_id);
}

bool AgentWorkspaceBackend::has_user_message(const std::string& session_id, const std::string& content) const {
  const auto db = session_db(session_id);
  if (!db) return false;
  const auto store = store_at(*db, data_dir_);
  return store.get_session_row(session_id) && store.has_user_message(session_id, content);
}

std::uint64_t AgentWorkspaceBackend::move_messages(const std::string& source, const std::string& target) const {
  const auto from = session_db(source);
  const auto to = session_db(target);
  if (!from || !to) throw Error("[NOT_FOUND] session database not found");
  if (sqlite::normalize_db_path(*from) != sqlite::normalize_db_path(*to))
    throw Error("[FAILED_PRECONDITION] sessions live in different databases");
  return store_at(*from, data_dir_).move_session_messages(source, target);
}

std::vector<SessionRecord> AgentWorkspaceBackend::list_sessions(const std::string& agent_id) const {
  if (!id_chars(agent_id)) return {};
  const std::string db = session::agent_session_db_path(data_dir_.string(), agent_id);
  if (!file_exists(db)) return {};
  return store_at(db, data_dir_).list_sessions(std::nullopt);
}

std::vector<AgentMemory> AgentWorkspaceBackend::agent_memories(const std::string& agent_id) const {
  agent_memory::SqliteAgentMemoryStore store(data_dir_);
  return store.list_memories(agent_id);
}

std::vector<ToolDefinition> AgentWorkspaceBackend::agent_tool_definitions(std::string_view agent_id) const {
  return agent_store::registered_tool_definitions(agent_store::default_agents_dir(data_dir_), agent_id, std::nullopt);
}

AgentProfile AgentWorkspaceBackend::update_agent(const std::string& agent_id, const njson& patch) const {
  const fs::path agents = agent_store::default_agents_dir(data_dir_);
  return agent_store::update_agent_profile(agent_store::AgentToolProviderOptions{agents, std::nullopt, {}}, agent_id,
                                           patch, agent_tool_definitions(agent_id), std::nullopt);
}

attachments::LoadedAttachment AgentWorkspaceBackend::attachment(const std::string& attachment_id) const {
  return attachments::read_stored_attachment(data_dir_, attachment_id);
}

AgentMemory AgentWorkspaceBackend::write_agent_memory(const std::string& agent_id, const AgentMemory& memory) const {
  return agent_memory::save_structured_memory(agent_store::default_agents_dir(data_dir_), agent_id, memory);
}

}  // namespace vq::agent_workspace
