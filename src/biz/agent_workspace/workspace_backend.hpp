#pragma once
// The stores behind the agent workspace resource service: the agents folder of the data
// directory and the session databases under it. Stateless: every call resolves the paths and
// opens the databases anew. Calls block; store failures are thrown as vq::Error unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/agent/agent_memory.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/session/session_records.hpp"
#include "domain/tool/tool_definition.hpp"
#include "infra/attachment_store/attachment_store.hpp"

namespace vq::agent_workspace {

using session::SessionRecord;
using session::StoredSessionMessage;
using session::TurnRecord;

// A turn with the fallback roots found in its messages when the turn itself records none.
struct TurnResources {
  TurnRecord turn;
  std::optional<std::string> fallback_workspace_root;
  std::optional<std::string> fallback_space_id;
};

struct LocatedSession {
  SessionRecord session;
  std::vector<TurnResources> turns;  // oldest first
};

// "principal" and "principal-compose": no stored session; resolved onto one of the agent's.
bool is_principal_session_id(std::string_view id) noexcept;
// Not empty; ASCII letters, digits, "-" and "_" only.
bool is_resource_session_id(std::string_view id) noexcept;

class AgentWorkspaceBackend {
 public:
  explicit AgentWorkspaceBackend(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The tools the daemon registers for the agent, its self-service tools last.
  std::vector<ToolDefinition> agent_tool_definitions(std::string_view agent_id) const;    // 1
  std::vector<AgentProfile> list_agents() const;                                           // 2
  AgentProfile read_agent(std::string_view agent_id) const;                                // 3, 4
  // The profile update tool's fields merged into the stored profile and checked (its name,
  // known skills and tools); the profile as stored.
  AgentProfile update_agent(const std::string& agent_id, const nlohmann::json& patch) const;  // 5
  std::filesystem::path agent_workspace_folder(std::string_view agent_id) const;           // 6
  // Only for an agent whose profile can be read; creates its folder and database as needed.
  SessionRecord create_agent_session(const std::string& agent_id, const std::string& title) const;  // 7
  std::optional<SessionRecord> get_session(const std::string& session_id) const;           // 8
  std::optional<std::vector<TurnRecord>> list_turns(const std::string& session_id) const;  // 9
  // None when the session's database does not exist; "[FORBIDDEN] invalid sessionId",
  // "[FORBIDDEN] session not found".
  std::optional<LocatedSession> locate_session(const std::string& session_id) const;      // 10
  // The session a resource request of the agent means; the principal ids map onto the
  // agent's session of the turn, or its first unarchived session that has a turn.
  std::optional<LocatedSession> session_for_turn(const std::string& agent_id,
                                                 const std::optional<std::string>& session_id,
                                                 const std::optional<std::string>& turn_id) const;  // 11
  std::optional<std::vector<StoredSessionMessage>> session_messages(const std::string& session_id) const;  // 12
  bool has_user_message(const std::string& session_id, const std::string& content) const;                 // 13
  // "[FAILED_PRECONDITION] sessions live in different databases" across databases.
  std::uint64_t move_messages(const std::string& source, const std::string& target) const;  // 14
  std::vector<SessionRecord> list_sessions(const std::string& agent_id) const;              // 15
  // "[INVALID_ARGUMENT] invalid attachment id", "[NOT_FOUND] …" and the store's other failures.
  attachments::LoadedAttachment attachment(const std::string& attachment_id) const;        // 16
  std::vector<AgentMemory> agent_memories(const std::string& agent_id) const;               // 17
  // Inserts the memory, or updates content, task category, contribution score and key steps of
  // the memory with its id; the memory as stored.
  AgentMemory write_agent_memory(const std::string& agent_id, const AgentMemory& memory) const;  // 18

 private:
  std::optional<std::string> session_db(const std::string& session_id) const;
  std::filesystem::path data_dir_;
};

}  // namespace vq::agent_workspace
