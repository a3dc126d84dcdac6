#pragma once
// The compaction service: compacts one session's stored history and commits the result in one
// repository transaction (changed messages rewritten, evicted ones retired, the checkpoint
// inserted, the audit record written), so a crash leaves the old history or the new one.
//   - `run_pipeline`: the overflow run (shake, then up to three snap-compact rounds);
//   - `run_handoff`: every other trigger: the strategy's schemes in pipeline order until the
//     target is reached, "handoff" asking the session's model for the checkpoint summary;
//   - `compact`: the entry that picks one of the two (or the pass-through load when the
//     strategy is disabled);
//   - `run_emergency_compaction`: a turn's recovery from a context-overflow error.
// Failures are "[CODE] message" errors; "[CONFLICT]" means a newer turn won the race and
// "[CANCELLED]" that a starting turn cancelled an idle run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "biz/compaction/context_model.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "domain/session/context_strategy.hpp"
#include "domain/session/session_records.hpp"

namespace vq {
class EventPublisher;
namespace session {
class SessionRepository;
}
namespace model {
class ModelFactory;
}
namespace tasks {
struct TaskRecord;
}
}  // namespace vq

namespace vq::compaction {

struct CompactionRequest {
  std::string session_id;
  std::optional<std::string> agent_id;
  // The commit refuses when the session's latest turn is another one.
  std::optional<std::string> expected_turn_id;
  CompactionTrigger trigger;
  bool force = false;
  std::optional<std::uint64_t> reported_prompt_tokens;
  std::string system_prompt;
  std::vector<ToolDefinition> tools;
  // The session's model: its context window, and who writes a handoff summary.
  std::optional<std::string> provider;
  std::string model_id;
  // Asked for through the compaction route, whatever the trigger: every scheme runs before the
  // target is looked at, and no evicted episode is taken back. The turn's and the idle job's own
  // runs leave a session at or below the target alone.
  bool on_request = false;
  // A turn's run before a model call: the turn measured its request, which holds outputs not
  // stored yet; the stored session is compacted only when the trigger rule says so on its own
  // calibrated size (else the outcome is not compacted and nothing is written).
  bool apply_trigger_rule = false;
};

struct CompactionOutcome {
  std::vector<ModelMessage> context;
  std::optional<std::string> strategy_used;
  std::uint64_t before_tokens = 0;
  std::uint64_t after_tokens = 0;
  bool compacted = false;
  // The committed audit record.
  std::optional<session::CompactionRecord> record;
};

// What compaction needs of the daemon. The three functions block (files) and run on the
// blocking pool; `list_tasks` may be empty (no task section).
struct CompactionDeps {
  std::shared_ptr<session::SessionRepository> sessions;
  std::function<ContextStrategy()> load_strategy;
  std::function<std::optional<std::uint32_t>(const std::optional<std::string>& provider, const std::string& model)>
      model_window;
  std::function<std::vector<tasks::TaskRecord>()> list_tasks;
  std::shared_ptr<model::ModelFactory> models;
  std::shared_ptr<EventPublisher> events;
  // True while a turn of the session runs; empty: never.
  std::function<bool(const std::string& session_id)> turn_running;
};

// The inputs of one turn's overflow recovery; `messages` is rebuilt.
struct EmergencyInput {
  std::string turn_id;
  CompactionRequest request;
  std::vector<ModelMessage>* messages = nullptr;
  std::size_t own_start = 0;
  std::size_t stored_count = 0;
  std::uint64_t shake_tail_tokens = 0;
};

bool is_context_overflow_error(std::string_view text);

// W becomes C, the turn's own stored messages W[a..min(p, |W|)), then the unstored tail without
// what the compacted context already ends with; returns the new stored count.
std::size_t rebuild_turn_messages(std::vector<ModelMessage>& working, std::vector<ModelMessage> compacted,
                                  std::size_t own_start, std::size_t stored_count);

// The trigger rule before a model call.
bool needs_compaction(std::uint64_t effective_tokens, const WatermarkBudget& budget, TriggerKind trigger,
                      std::uint64_t old_tool_tokens, bool force);

// The JSON form of an audit record (the compaction routes' "audit").
nlohmann::json compaction_record_json(const session::CompactionRecord& record);

class CompactionService : public std::enable_shared_from_this<CompactionService> {
 public:
  explicit CompactionService(CompactionDeps deps);

  rt::Task<ContextStrategy> load_strategy();
  rt::Task<std::optional<std::uint32_t>> model_window(std::optional<std::string> provider, std::string model);
  // Both, read in one job off the runtime threads: the check before every model call. The
  // window is read only for an enabled strategy and a named model.
  using CallSettings = std::pair<ContextStrategy, std::optional<std::uint32_t>>;
  rt::Task<CallSettings> strategy_and_window(std::optional<std::string> provider, std::string model);
  // The same, blocking: for a caller already off the runtime threads.
  CallSettings read_strategy_and_window(const std::optional<std::string>& provider, const std::string& model) const;
  // "[CONFLICT] …" when a turn of the session runs.
  void refuse_while_turn_runs(const std::string& session_id) const;

  // The entry every trigger goes through.
  rt::Task<CompactionOutcome> compact(CompactionRequest request, std::optional<rt::CancellationToken> cancel);
  rt::Task<CompactionOutcome> run_pipeline(CompactionRequest request, ContextStrategy strategy);
  rt::Task<CompactionOutcome> run_handoff(CompactionRequest request, ContextStrategy strategy,
                                          std::optional<rt::CancellationToken> cancel);
  // Publishes the compaction events; the new stored count when the working list was rebuilt
  // (the caller retries its model call), none when the compaction failed.
  rt::Task<std::optional<std::size_t>> run_emergency_compaction(EmergencyInput input);
  // Shakes a turn's working list without storing anything; the number of changed messages.
  static std::uint32_t shake_turn_messages_in_memory(const ContextStrategy& strategy,
                                                     std::vector<ModelMessage>& messages, std::uint64_t tail_tokens);

  void publish(std::string_view name, const nlohmann::json& payload) const;
  const CompactionDeps& deps() const noexcept { return deps_; }

 private:
  struct RunState;
  rt::Task<std::string> task_section(std::string session_id);
  rt::Task<CompactionOutcome> commit(const CompactionRequest& request, RunState& state);
  rt::Task<std::string> handoff_summary(const CompactionRequest& request, const HandoffParams& params,
                                        std::vector<ModelMessage> evicted, std::optional<rt::CancellationToken> cancel);

  CompactionDeps deps_;
};

}  // namespace vq::compaction
