#pragma once
// Idle compaction: sessions that grew large are compacted while nobody uses them, so their next
// turn starts below its watermarks. The chat runtime records each session's latest turn, its
// activity time and context size in the shared tracker; a loop wakes every 15 seconds, picks
// sessions idle past the warm (or cold) delay whose size reaches the matching watermark, and
// compacts each on its own task. A starting turn cancels its session's idle run. Failures back
// off (1, 5, 30 minutes) and a turn is given up after three.
//
//   auto tracker = std::make_shared<IdleTracker>();
//   auto job = std::make_shared<IdleCompactionJob>(service, tracker);
//   rt::spawn(IdleCompactionJob::run_loop(job, shutdown_token));
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "biz/compaction/compaction_service.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::compaction {

struct IdleEntry {
  std::string session_id;
  std::string latest_turn_id;
  std::int64_t last_activity_ms = 0;
  std::uint64_t context_tokens = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> provider;
  std::string model_id;
  // The turn last compacted or given up.
  std::optional<std::string> handled_turn_id;
  // The token of the idle run last started; a starting turn takes it out and cancels it.
  std::optional<rt::CancellationToken> token;
  std::int64_t next_retry_at_ms = 0;
  std::uint32_t consecutive_failures = 0;
};

class IdleTracker {
 public:
  // A turn ended: what the next idle pass looks at.
  void record(const std::string& session_id, const std::string& turn_id, std::uint64_t context_tokens,
              std::optional<std::string> agent_id, std::optional<std::string> provider, std::string model_id,
              std::int64_t at_ms);
  // The start-up seed of a session from its stored messages. The seed runs after readiness, so a
  // turn of this process may already have recorded the session: that is newer and is kept.
  // Returns whether the session was taken.
  bool seed(const std::string& session_id, const std::string& turn_id, std::uint64_t context_tokens,
            std::optional<std::string> agent_id, std::optional<std::string> provider, std::string model_id,
            std::int64_t at_ms);
  // A turn of the session starts: its idle run, if any, is cancelled.
  void turn_started(const std::string& session_id, const std::string& turn_id);
  std::vector<IdleEntry> snapshot() const;
  std::optional<IdleEntry> get(const std::string& session_id) const;

 private:
  friend class IdleCompactionJob;
  static void fill(IdleEntry& e, const std::string& session_id, const std::string& turn_id,
                   std::uint64_t context_tokens, std::optional<std::string> agent_id,
                   std::optional<std::string> provider, std::string model_id, std::int64_t at_ms);
  mutable std::mutex mu_;
  std::map<std::string, IdleEntry> entries_;
};

struct IdleJobOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
  std::function<std::int64_t()> now_ms;
};

class IdleCompactionJob : public std::enable_shared_from_this<IdleCompactionJob> {
 public:
  IdleCompactionJob(std::shared_ptr<CompactionService> service, std::shared_ptr<IdleTracker> tracker,
                    IdleJobOptions options = {});

  // Ticks until `shutdown` is cancelled.
  static rt::Task<void> run_loop(std::shared_ptr<IdleCompactionJob> self, rt::CancellationToken shutdown);
  // One selection pass; the picked sessions compact on tasks of their own.
  static rt::Task<void> run_tick(std::shared_ptr<IdleCompactionJob> self);
  std::size_t in_flight() const;

 private:
  struct Pick {
    CompactionRequest request;
    rt::CancellationToken token;
    bool cold = false;
  };
  static rt::Task<void> run_for_session(std::shared_ptr<IdleCompactionJob> self, Pick pick);
  std::int64_t now() const;

  std::shared_ptr<CompactionService> service_;
  std::shared_ptr<IdleTracker> tracker_;
  IdleJobOptions options_;
  mutable std::mutex in_flight_mu_;
  std::set<std::string> in_flight_;
};

}  // namespace vq::compaction

namespace vq::session {
class SessionRepository;
}

namespace vq::compaction {
// Start-up: every session that is not archived and whose newest stored prompt size is known
// ("lastPromptTokens" in a message's metadata) is tracked with that size, the model of the
// same message and, for a session of an agent ("agt_" project), the agent id; a session the
// tracker already holds is left as it is (`IdleTracker::seed`). Returns the sessions taken.
rt::Task<std::size_t> seed_idle_compaction(std::shared_ptr<IdleTracker> tracker,
                                           std::shared_ptr<session::SessionRepository> sessions);
}  // namespace vq::compaction
