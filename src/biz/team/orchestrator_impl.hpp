#pragma once
// The orchestrator's in-memory registries, shared by its source files. Each map has its own
// mutex, held only for a lookup or update and never across a wait.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "biz/team/orchestrator.hpp"
#include "common/runtime/sync.hpp"

namespace vq::chat {
struct TeamSessionRecord;
}

namespace vq::team {

// One pending or running automation turn per session at a time.
struct AutomationQueueEntry {
  std::string team_id;
  bool running = false;  // a drain task owns the queue
  std::deque<AutomationTurnRequest> pending;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
};

// File-scope leases of topic sessions: within a team, overlapping scopes run one at a time,
// admitted in ticket order.
struct LeaseState {
  struct Waiting {
    std::uint64_t ticket;
    std::string team_id;
    std::string session_id;
    std::vector<std::string> scope;
  };
  struct Active {
    std::string team_id;
    std::string session_id;
    std::vector<std::string> scope;
  };
  std::mutex mutex;
  std::uint64_t next_ticket = 0;
  std::deque<Waiting> waiting;
  std::vector<Active> active;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
};

// Holding it keeps the lease; dropping it releases the lease and wakes the waiters.
class FileScopeLease {
 public:
  FileScopeLease() = default;
  FileScopeLease(std::shared_ptr<LeaseState> state, LeaseState::Active lease)
      : state_(std::move(state)), lease_(std::move(lease)) {}
  FileScopeLease(FileScopeLease&&) noexcept = default;
  FileScopeLease& operator=(FileScopeLease&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    lease_ = std::move(other.lease_);
    return *this;
  }
  ~FileScopeLease() { release(); }
  void release();

 private:
  std::shared_ptr<LeaseState> state_;
  LeaseState::Active lease_;
};

struct GroupFiles;

struct TeamChannelOrchestrator::Impl {
  // Held across the whole of ensure_main_session, so concurrent callers create one main session.
  rt::Mutex main_session_lock;

  std::mutex queues_mutex;
  std::map<std::string, AutomationQueueEntry> queues;  // by session id
  std::mutex observers_mutex;
  std::map<std::string, std::size_t> observers;  // inbound observers by session id

  std::mutex notices_mutex;
  std::map<std::pair<std::string, std::string>, std::string> notices;  // (recipient, key) -> text
  std::mutex answered_mutex;
  std::set<std::string> answered;
  std::mutex reminded_mutex;
  std::set<std::string> reminded;

  std::shared_ptr<LeaseState> leases = std::make_shared<LeaseState>();

  std::mutex relay_mutex;
  std::shared_ptr<ConnectorReplyRelay> relay;

  // Project groups as last read from their files, by the path of team.json.
  std::mutex groups_mutex;
  std::map<std::string, std::shared_ptr<const GroupFiles>> groups;
};

// The registries and collaborators, for the free coroutines of the orchestrator's files.
struct OrchestratorAccess {
  static TeamChannelOrchestrator::Impl& impl(TeamChannelOrchestrator& o) { return *o.impl_; }
  static const OrchestratorDeps& deps(TeamChannelOrchestrator& o) { return o.deps_; }
};
using Orch = std::shared_ptr<TeamChannelOrchestrator>;

// Waits as long as needed for a lease on the scope.
rt::Task<FileScopeLease> acquire_file_scope_lease(std::shared_ptr<LeaseState> state, std::string team_id,
                                                  std::string session_id, std::vector<std::string> scope);

// The agent's profile fields the orchestrator reads (agent.json); none when unreadable.
struct AgentBits {
  std::optional<std::string> name;
  std::optional<std::string> model;
};
std::optional<AgentBits> read_agent_bits(const std::filesystem::path& data_dir, const std::string& agent_id);
// The agent's model preference: its trimmed model unless blank or "inherit".
std::optional<std::string> agent_model_preference(const std::filesystem::path& data_dir, const std::string& agent_id);
// The agent's name when set and not blank, else the agent id.
std::string agent_title(const std::filesystem::path& data_dir, const std::string& agent_id);
// The project group's asset folder when the team has one, else the agent's workspace folder.
std::string turn_workspace_root(const TeamChannelOrchestrator& orch, const std::optional<std::string>& team_id,
                                const std::string& agent_id);
// The agent's first listed session, else a new one titled "智能体协作会话".
rt::Task<std::string> agent_collab_session(std::shared_ptr<session::SessionRepository> sessions,
                                           std::string agent_id);
// The turn's reply summary once its answer is stored (its status is stored first).
rt::Task<std::optional<std::string>> settled_reply_summary(Orch orch, std::string session_id, std::string turn_id);
// A turn status after which the turn never changes again.
inline bool is_terminal_turn_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "stopped" || status == "interrupted";
}
// The register's record of a team session as it is written when the session joins the team.
chat::TeamSessionRecord team_session_record(const TeamSession& s);
// Stores the binding and the metadata of a new team session and publishes "team.session".
rt::Task<TeamSession> persist_new_team_session(TeamChannelOrchestrator& orch,
                                               std::shared_ptr<session::SessionRepository> sessions, TeamSession s);
// prefix + 32 hex digits of a fresh UUID.
std::string system_request_id(std::string_view prefix);

}  // namespace vq::team
