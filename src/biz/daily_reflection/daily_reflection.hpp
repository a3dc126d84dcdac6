#pragma once
// The daily reflection job: once a day, for every agent that works in a team, the topic
// sessions changed since its last completed reflection are read back as transcripts,
// summarised by the text model chunk by chunk, stored as a message of the agent's reflection
// session ("每日反思") and distilled into an episodic and a procedural memory; then the
// agent's sessions are tidied. The team API starts the same run on demand.
//
// The reflection message is stored first, then the memories. Only the completed status moves
// the watermark, so a run that fails after storing leaves what it stored, and the next run
// reflects over the same sessions again.
//
//   auto svc = std::make_shared<DailyReflectionService>(deps);
//   rt::spawn(run_daily_reflection_loop(svc, shutdown.child_token()));
//   auto receipt = co_await run_agent_reflection(svc, {.team_id = "t", .agent_id = "agt_a", .force = true});
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "domain/session/session_records.hpp"
#include "infra/team_db/team_session_index.hpp"

namespace vq {
class EventPublisher;
}
namespace vq::session {
class SessionRepository;
}
namespace vq::agent_memory {
class AgentMemoryStore;
}
namespace vq::model {
class ModelFactory;
}

namespace vq::reflection {

class ReflectionSummarizer;

// The team side of the job. Blocking; the run calls it on the blocking pool.
class TeamSessionRegister {
 public:
  virtual ~TeamSessionRegister() = default;
  virtual std::vector<std::string> list_team_ids() = 0;
  virtual std::vector<team_db::TeamSessionRow> list_team_sessions(const std::string& team_id,
                                                                  const std::optional<std::string>& agent_id) = 0;
  virtual void save_team_session(const team_db::TeamSessionRow& row) = 0;
};

// The teams folder and team.db files of a data directory.
std::shared_ptr<TeamSessionRegister> team_session_register(std::filesystem::path data_dir);

// What the incremental clean-up of one agent's sessions reports.
struct SessionGcCounts {
  std::uint64_t slimmed = 0;
  std::uint64_t archived = 0;
  std::uint64_t deleted = 0;
  std::uint64_t bytes_freed = 0;
};
// Blocking; throws on failure.
using SessionGc = std::function<SessionGcCounts(const std::string& agent_id)>;
// The session-storage clean-up of the agent's database under `data_dir`.
SessionGc session_storage_gc(std::filesystem::path data_dir);

// Time as the job sees it; tests put their own clock here.
struct ReflectionClock {
  std::function<std::int64_t()> now_unix_ms;
  std::function<std::string()> today;  // local date "%Y-%m-%d"
};
ReflectionClock system_reflection_clock();

// Waits the duration unless the token is cancelled first; false when it was cancelled.
using ReflectionSleeper = std::function<rt::Task<bool>(std::chrono::seconds, rt::CancellationToken)>;
ReflectionSleeper runtime_sleeper();

// One async mutex per (team, agent), held weakly: an entry whose mutex nobody holds is swept
// out when the next new entry is made.
class ReflectionLockRegistry {
 public:
  struct Held {
    std::shared_ptr<rt::Mutex> mutex;
    rt::MutexGuard guard;
  };
  rt::Task<Held> lock(std::string team_id, std::string agent_id);
  std::size_t entries();

 private:
  std::shared_ptr<rt::Mutex> mutex_for(const std::pair<std::string, std::string>& key);

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<rt::Mutex>> mutexes_;
};

struct DailyReflectionDeps {
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<TeamSessionRegister> teams;
  std::shared_ptr<agent_memory::AgentMemoryStore> memories;
  std::shared_ptr<ReflectionSummarizer> summarizer;
  std::shared_ptr<EventPublisher> events;
  std::uint64_t default_context_window = 200'000;
  SessionGc session_gc;            // none: no clean-up
  ReflectionClock clock;           // empty members: the system clock
  ReflectionSleeper sleeper;       // none: the runtime's timer
};

class DailyReflectionService {
 public:
  explicit DailyReflectionService(DailyReflectionDeps deps);
  const DailyReflectionDeps& deps() const noexcept { return deps_; }
  ReflectionLockRegistry& locks() noexcept { return locks_; }

 private:
  DailyReflectionDeps deps_;
  ReflectionLockRegistry locks_;
};

// The daemon's service: the agents' memory store and the session clean-up under `data_dir`,
// the teams' registers, the reflection model over the model factory, the system clock.
std::shared_ptr<DailyReflectionService> daemon_reflection_service(std::filesystem::path data_dir,
                                                                  std::shared_ptr<session::SessionRepository> sessions,
                                                                  std::shared_ptr<model::ModelFactory> models,
                                                                  std::shared_ptr<EventPublisher> events);

struct ReflectionRunRequest {
  std::string team_id;
  std::string agent_id;
  std::optional<std::string> reflection_date;   // none: today
  std::optional<std::uint64_t> context_window;  // none: the service's
  bool force = false;                           // run over the main sessions when nothing changed
};

struct ReflectionRunReceipt {
  std::string reflection_session_id;
  std::uint64_t source_session_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t total_chars = 0;
  bool operator==(const ReflectionRunReceipt&) const = default;
};

// One session of the pair as the run sees it.
struct IndexedTeamSession {
  team_db::TeamSessionRow row;
  std::string role;  // the metadata's when it names the team, else the row's
  std::string title;
  std::int64_t updated_at_unix_ms = 0;
  bool archived = false;
  session::SessionMetadata metadata;
};

// The run for one pair: none when nothing changed and the run is not forced. Failures are
// thrown as vq::Error; a failure after the reflection session was marked "running" puts
// its status back first.
rt::Task<std::optional<ReflectionRunReceipt>> run_agent_reflection(std::shared_ptr<DailyReflectionService> service,
                                                                   ReflectionRunRequest request);

// Sleeps a day, reflects every (team, agent) pair one after another, and again, until the
// token is cancelled (checked at the sleep and before each pair).
rt::Task<void> run_daily_reflection_loop(std::shared_ptr<DailyReflectionService> service,
                                         rt::CancellationToken shutdown);

// The (team, agent) pairs of the teams' topic sessions, teams in listing order. Blocking.
std::vector<std::pair<std::string, std::string>> reflection_pairs(TeamSessionRegister& teams);

}  // namespace vq::reflection
