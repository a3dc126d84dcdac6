#include "biz/compaction/compaction_service.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "biz/compaction/compaction_run_state.hpp"
#include "biz/compaction/message_inspection.hpp"
#include "biz/compaction/semantic_compact.hpp"
#include "biz/compaction/shake.hpp"
#include "biz/compaction/snap_checkpoint.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/task_records/task_records.hpp"

namespace vq::compaction {

namespace {

using njson = nlohmann::json;
constexpr std::string_view kTarget = "velquined::compaction";
constexpr std::uint64_t kOldToolOutputLimit = 32000;

bool is_digit_or_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_context_overflow_error(std::string_view text) {
  const std::string lower = to_lower(text);
  for (std::string_view phrase :
       {"context_length_exceeded", "prompt is too long", "maximum context length", "exceeds the maximum number of tokens",
        "input is too long", "request too large", "context window", "too many tokens", "reduce the length",
        "request entity too large"})
    if (contains(lower, phrase)) return true;
  for (std::size_t at = lower.find("413"); at != std::string::npos; at = lower.find("413", at + 1)) {
    const bool before_ok = at == 0 || !is_digit_or_letter(lower[at - 1]);
    const bool after_ok = at + 3 >= lower.size() || !is_digit_or_letter(lower[at + 3]);
    if (before_ok && after_ok) return contains(lower, "payload") || contains(lower, "too large");
  }
  return false;
}

std::size_t rebuild_turn_messages(std::vector<ModelMessage>& working, std::vector<ModelMessage> compacted,
                                  std::size_t own_start, std::size_t stored_count) {
  const std::size_t end = std::min(stored_count, working.size());
  std::vector<ModelMessage> middle;
  if (own_start <= end) middle.assign(working.begin() + static_cast<std::ptrdiff_t>(own_start),
                                      working.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<ModelMessage> tail(std::make_move_iterator(working.begin() + static_cast<std::ptrdiff_t>(end)),
                                 std::make_move_iterator(working.end()));
  if (!compacted.empty() && !tail.empty()) {
    const std::size_t window = std::min<std::size_t>(16, compacted.size());
    const auto seam = compacted.end() - static_cast<std::ptrdiff_t>(window);
    std::erase_if(tail, [&](const ModelMessage& m) { return std::find(seam, compacted.end(), m) != compacted.end(); });
  }
  const std::size_t stored = compacted.size() + middle.size();
  working = std::move(compacted);
  working.insert(working.end(), std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  working.insert(working.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return stored;
}

bool needs_compaction(std::uint64_t effective_tokens, const WatermarkBudget& budget, TriggerKind trigger,
                      std::uint64_t old_tool_tokens, bool force) {
  if (effective_tokens >= budget.hard_tokens) return true;
  if (trigger == TriggerKind::automatic) return false;
  return old_tool_tokens > kOldToolOutputLimit || force;
}

njson compaction_record_json(const session::CompactionRecord& r) {
  return njson{{"id", r.id},
               {"sessionId", r.session_id},
               {"triggerKind", r.trigger_kind},
               {"strategyUsed", r.strategy_used},
               {"beforeTokens", r.before_tokens},
               {"afterTokens", r.after_tokens},
               {"evictedCount", r.evicted_count},
               {"pinnedCount", r.pinned_count},
               {"shakenCount", r.shaken_count},
               {"durationMs", r.duration_ms},
               {"summaryPreview", r.summary_preview},
               {"distilledAtUnixMs", r.distilled_at_unix_ms ? njson(*r.distilled_at_unix_ms) : njson(nullptr)},
               {"createdAtUnixMs", r.created_at_unix_ms}};
}

CompactionService::CompactionService(CompactionDeps deps) : deps_(std::move(deps)) {}

rt::Task<ContextStrategy> CompactionService::load_strategy() {
  if (!deps_.load_strategy) co_return default_context_strategy();
  auto job = [load = deps_.load_strategy] { return load(); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<std::uint32_t>> CompactionService::model_window(std::optional<std::string> provider,
                                                                      std::string model) {
  if (!deps_.model_window || trim(model).empty()) co_return std::nullopt;
  auto job = [read = deps_.model_window, provider, model] { return read(provider, model); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

CompactionService::CallSettings CompactionService::read_strategy_and_window(const std::optional<std::string>& provider,
                                                                            const std::string& model) const {
  CallSettings out{deps_.load_strategy ? deps_.load_strategy() : default_context_strategy(), std::nullopt};
  if (out.first.enabled && deps_.model_window && !trim(model).empty()) out.second = deps_.model_window(provider, model);
  return out;
}

rt::Task<CompactionService::CallSettings> CompactionService::strategy_and_window(std::optional<std::string> provider,
                                                                                 std::string model) {
  auto job = [self = shared_from_this(), provider = std::move(provider), model = std::move(model)] {
    return self->read_strategy_and_window(provider, model);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

void CompactionService::refuse_while_turn_runs(const std::string& session_id) const {
  if (deps_.turn_running && deps_.turn_running(session_id))
    fail("CONFLICT", "session " + session_id + " has a running turn; compaction refused until it ends");
}

void CompactionService::publish(std::string_view name, const njson& payload) const {
  if (deps_.events) deps_.events->publish(new_daemon_event(name, payload));
}

rt::Task<std::string> CompactionService::task_section(std::string session_id) {
  if (!deps_.list_tasks) co_return std::string();
  try {
    auto job = [list = deps_.list_tasks] { return list(); };
    auto records = co_await rt::spawn_blocking(std::move(job));
    co_return build_task_status_section(session_id, records);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "could not read tasks for compaction", {{"session_id", session_id}, {"error", e.what()}});
    co_return std::string();
  }
}

rt::Task<CompactionOutcome> CompactionService::compact(CompactionRequest request,
                                                       std::optional<rt::CancellationToken> cancel) {
  ContextStrategy strategy = co_await load_strategy();
  if (request.trigger.kind == TriggerKind::overflow) co_return co_await run_pipeline(std::move(request), std::move(strategy));
  // The strategy's switch is for the daemon's own runs (a turn's check, the idle job), which look
  // at it before they get here: a compaction someone asks for runs whatever it says.
  co_return co_await run_handoff(std::move(request), std::move(strategy), std::move(cancel));
}

rt::Task<CompactionOutcome> CompactionService::commit(const CompactionRequest& request, RunState& state) {
  session::CompactionCommit c;
  c.session_id = request.session_id;
  c.expected_latest_turn_id = request.expected_turn_id;
  c.compaction_id = "cmp_" + uuid_v4_simple();
  c.trigger_kind = std::string(trigger_name(request.trigger.kind));
  c.strategy_used = state.strategy_used();
  c.before_tokens = state.before;
  c.after_tokens = state.after;
  c.pinned_count = state.pinned;
  c.shaken_count = state.shaken;
  c.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.started).count());
  c.summary_preview = state.checkpoint ? cut_with_ellipsis(state.checkpoint_text, 200) : std::string();
  c.created_at_unix_ms = unix_ms();
  for (std::size_t i = 0; i < state.history.size(); ++i) {
    auto& entry = state.history[i];
    if (state.evicted.count(i)) {
      c.deactivated_message_ids.push_back(entry.stored.id);
    } else if (entry.changed) {
      // The run is done with the stored rows: a rewritten one is taken over, not copied.
      c.rewritten_messages.push_back(take_rewritten_stored_message(entry));
    }
  }
  c.evicted_count = static_cast<std::uint32_t>(std::min<std::size_t>(c.deactivated_message_ids.size(), UINT32_MAX));
  if (state.checkpoint) c.checkpoint = state.checkpoint->stored;
  // What the caller gets back, made now so that the stored rows and the evicted messages are
  // let go of before the commit writes.
  std::vector<ModelMessage> context = state.take_context();

  session::CompactionRecord record{c.compaction_id,  c.session_id,   c.trigger_kind, c.strategy_used, c.before_tokens,
                                   c.after_tokens,   c.evicted_count, c.pinned_count, c.shaken_count,  c.duration_ms,
                                   c.summary_preview, std::nullopt,  c.created_at_unix_ms};
  auto committing = deps_.sessions->commit_compaction(std::move(c));
  co_await std::move(committing);
  log::info(kTarget, "session compacted",
            {{"session_id", request.session_id}, {"trigger", record.trigger_kind}, {"strategy", record.strategy_used},
             {"before_tokens", record.before_tokens}, {"after_tokens", record.after_tokens},
             {"evicted", record.evicted_count}});
  CompactionOutcome out;
  out.context = std::move(context);
  out.strategy_used = record.strategy_used;
  out.before_tokens = record.before_tokens;
  out.after_tokens = record.after_tokens;
  out.compacted = true;
  out.record = std::move(record);
  co_return out;
}

rt::Task<CompactionOutcome> CompactionService::run_pipeline(CompactionRequest request, ContextStrategy strategy) {
  const auto started = std::chrono::steady_clock::now();
  auto loading = deps_.sessions->list_active_messages(request.session_id);
  RunState state;
  state.started = started;
  state.system_prompt = request.system_prompt;
  state.tools = request.tools;
  state.history = session_messages_to_model_turns(co_await std::move(loading));
  const std::uint64_t estimate = estimate_context_tokens(state.history, request.system_prompt, request.tools);
  auto unchanged = [&] {
    CompactionOutcome out;
    out.context = unflatten_turn_messages(std::move(state.history));  // returned at once
    out.before_tokens = out.after_tokens = estimate;
    return out;
  };
  if (!strategy.enabled) co_return unchanged();

  const auto window = co_await model_window(request.provider, request.model_id);
  const WatermarkBudget budget = compute_watermark_budget(strategy, window);
  const std::uint64_t threshold = std::max<std::uint64_t>(1, budget.budget_tokens / 4);
  if (estimate <= threshold) co_return unchanged();

  std::uint64_t tail_tokens = std::min<std::uint64_t>(strategy.protected_tail_tokens / 2, threshold / 2);
  auto flat = flatten_turn_messages(state.history);
  std::size_t tail = protected_tail_start(flat, tail_tokens, strategy.protected_tail_min_turns);
  const auto shaken = shake_messages(flat, shake_options(shake_params(strategy)), tail);
  if (shaken.changed > 0) {
    write_back_flat(state.history, flat, shaken.image_notes);
    state.shaken = shaken.changed;
    state.applied.push_back("shake");
  }
  // `flat` is what was written back: it mirrors the history as it is now.
  const std::uint64_t after_shake = estimate_context_tokens(state.history, request.system_prompt, request.tools);
  EvictionPlan plan = select_semantic_evictions(flat, tail, pipeline_semantic_params(), 0);
  if (after_shake > threshold && plan.evicts()) {
    const std::string section = co_await task_section(request.session_id);
    const auto snap = snap_compact_params(strategy);
    for (int round = 1;; ++round) {
      state.set_plan(std::move(plan));
      state.set_checkpoint(request.session_id, "snap-compact", kSnapshotTag,
                           build_snap_checkpoint(state.plan->evicted_messages, state.plan->receipts, snap, section));
      const std::uint64_t size = state.estimate();
      if (round == 3 || size <= threshold || tail_tokens == 0) break;
      tail_tokens /= 2;
      const std::size_t limit =
          tail_tokens == 0 ? flat.size() : protected_tail_start(flat, tail_tokens, strategy.protected_tail_min_turns);
      EvictionPlan next = select_semantic_evictions(flat, limit, pipeline_semantic_params(), 0);
      if (!next.evicts()) break;
      plan = std::move(next);
    }
    state.applied.push_back("snap-compact");
  }
  // The commit needs neither the working copy nor the plan's evicted messages.
  std::vector<FlatMessage>().swap(flat);
  state.plan.reset();
  // Nothing applied: nothing was written back, the history is as loaded.
  if (state.applied.empty()) co_return unchanged();
  state.before = estimate;
  state.after = state.estimate();
  co_return co_await commit(request, state);
}

std::uint32_t CompactionService::shake_turn_messages_in_memory(const ContextStrategy& strategy,
                                                               std::vector<ModelMessage>& messages,
                                                               std::uint64_t tail_tokens) {
  auto flat = flatten_working_list(messages);
  const std::size_t tail = protected_tail_start(flat, tail_tokens, strategy.protected_tail_min_turns);
  const auto result = shake_messages(flat, shake_options(shake_params(strategy)), tail);
  std::uint32_t changed = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (flat[i].message == messages[i]) continue;
    messages[i] = std::move(flat[i].message);
    ++changed;
  }
  (void)result;
  return changed;
}

rt::Task<std::optional<std::size_t>> CompactionService::run_emergency_compaction(EmergencyInput input) {
  const auto& req = input.request;
  const njson agent = req.agent_id ? njson(*req.agent_id) : njson(nullptr);
  njson base = {{"sessionId", req.session_id}, {"turnId", input.turn_id}, {"agentId", agent}, {"trigger", "overflow"}};
  publish("session.compaction.started", base);
  CompactionOutcome outcome;
  try {
    auto running = run_pipeline(req, co_await load_strategy());
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    const std::string text = e.what();
    if (!has_error_code(text, "CONFLICT") && !has_error_code(text, "CANCELLED")) {
      njson failed = base;
      failed["errorMessage"] = text;
      publish("session.compaction.failed", failed);
    }
    log::warn(kTarget, "emergency compaction failed", {{"session_id", req.session_id}, {"error", text}});
    co_return std::nullopt;
  }
  njson completed = base;
  completed["strategyUsed"] = outcome.strategy_used ? njson(*outcome.strategy_used) : njson(nullptr);
  completed["beforeTokens"] = outcome.before_tokens;
  completed["afterTokens"] = outcome.after_tokens;
  completed["compacted"] = outcome.compacted;
  publish("session.compaction.completed", completed);
  if (!input.messages) co_return std::nullopt;
  const std::size_t stored =
      rebuild_turn_messages(*input.messages, std::move(outcome.context), input.own_start, input.stored_count);
  const auto strategy = co_await load_strategy();
  const auto shaken = shake_turn_messages_in_memory(strategy, *input.messages, input.shake_tail_tokens);
  if (shaken > 0)
    log::info(kTarget, "turn history shaken in memory", {{"session_id", req.session_id}, {"shaken", shaken}});
  co_return stored;
}

}  // namespace vq::compaction
