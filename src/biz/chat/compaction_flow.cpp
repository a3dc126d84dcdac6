#include "biz/chat/compaction_flow.hpp"

#include <nlohmann/json.hpp>

#include "biz/compaction/compaction_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"

namespace vq::chat {

namespace {

constexpr std::string_view kTarget = "velquined::chat";

compaction::CompactionRequest request_for(const TurnCompactionInput& in, compaction::TriggerKind trigger) {
  compaction::CompactionRequest r;
  r.session_id = in.session_id;
  r.agent_id = in.agent_id;
  r.expected_turn_id = in.turn_id;
  r.trigger.kind = trigger;
  r.reported_prompt_tokens = in.reported_prompt_tokens;
  if (in.system_prompt) r.system_prompt = *in.system_prompt;
  if (in.tools) r.tools = *in.tools;
  r.provider = in.provider;
  r.model_id = in.model_id;
  return r;
}

// The size of the next request: the prompt size a call of this turn reported plus what the turn
// added to its history since, or, without such a count, the estimate of the whole request.
std::uint64_t request_estimate(const TurnCompactionInput& in) {
  const auto& history = *in.history;
  if (!in.turn_prompt_tokens || history.size() < in.turn_prompt_history)
    return compaction::estimate_flat_context_tokens(history, in.prompt_and_tools_tokens);
  std::uint64_t size = *in.turn_prompt_tokens;
  for (std::size_t i = in.turn_prompt_history; i < history.size(); ++i)
    size = compaction::saturating_add(size, compaction::estimate_message_tokens(history[i]));
  return size;
}

}  // namespace

rt::Task<bool> compaction_due_before_call(std::shared_ptr<compaction::CompactionService> service,
                                          TurnCompactionInput& in) {
  if (!service || !in.history || !in.own_start) co_return false;
  if (!in.settings) {
    auto loading = service->strategy_and_window(in.provider, in.model_id);
    in.settings = co_await std::move(loading);
  }
  const auto& [strategy, window] = *in.settings;
  if (!strategy.enabled) co_return false;
  co_return request_estimate(in) >= compute_watermark_budget(strategy, window).hard_tokens;
}

rt::Task<PreCallCompaction> compact_turn_before_call(std::shared_ptr<compaction::CompactionService> service,
                                                     TurnCompactionInput in) {
  PreCallCompaction done;
  try {
    auto checking = compaction_due_before_call(service, in);
    if (!co_await std::move(checking)) co_return done;
    const auto& [strategy, window] = *in.settings;
    const auto turn_id = in.turn_id;
    const nlohmann::json agent = in.agent_id ? nlohmann::json(*in.agent_id) : nlohmann::json(nullptr);
    nlohmann::json base = {{"sessionId", in.session_id}, {"turnId", turn_id}, {"agentId", agent}, {"trigger", "auto"}};
    service->publish("session.compaction.started", base);
    compaction::CompactionOutcome outcome;
    try {
      auto request = request_for(in, compaction::TriggerKind::automatic);
      request.apply_trigger_rule = true;
      auto running = service->run_handoff(std::move(request), strategy, std::nullopt);
      outcome = co_await std::move(running);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      // A newer turn or a cancellation is not a failure of the compaction.
      const std::string text = e.what();
      if (!has_error_code(text, "CONFLICT") && !has_error_code(text, "CANCELLED")) {
        nlohmann::json failed = base;
        failed["errorMessage"] = text;
        service->publish("session.compaction.failed", failed);
      }
      throw;
    }
    nlohmann::json completed = base;
    completed["strategyUsed"] = outcome.strategy_used ? nlohmann::json(*outcome.strategy_used) : nlohmann::json(nullptr);
    completed["beforeTokens"] = outcome.before_tokens;
    completed["afterTokens"] = outcome.after_tokens;
    completed["compacted"] = outcome.compacted;
    service->publish("session.compaction.completed", completed);
    if (outcome.compacted) {
      *in.own_start =
          compaction::rebuild_turn_messages(*in.history, std::move(outcome.context), *in.own_start, *in.own_start);
      done.compacted = true;
    }
    // The stored history was all a compaction could fold; the turn's own outputs may still
    // hold the request at the watermark.
    if (!in.shaken_in_memory && compaction::estimate_flat_context_tokens(*in.history, in.prompt_and_tools_tokens) >=
                                    compute_watermark_budget(strategy, window).hard_tokens) {
      done.shaken = compaction::CompactionService::shake_turn_messages_in_memory(strategy, *in.history,
                                                                                 strategy.protected_tail_tokens);
      log::info(kTarget, "turn history shaken in memory", {{"session_id", in.session_id}, {"shaken", *done.shaken}});
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "compaction before model call failed", {{"session_id", in.session_id}, {"error", e.what()}});
  }
  co_return done;
}

rt::Task<bool> compact_turn_on_overflow(std::shared_ptr<compaction::CompactionService> service,
                                        TurnCompactionInput in, std::string error,
                                        std::shared_ptr<std::uint64_t> overflow_retries, std::string log_message) {
  if (!service || !in.history || !in.own_start || !compaction::is_context_overflow_error(error)) co_return false;
  const auto strategy = co_await service->load_strategy();
  if (*overflow_retries >= strategy.max_overflow_retries) co_return false;
  ++*overflow_retries;
  log::warn(kTarget, log_message, {{"retry", *overflow_retries}, {"error", error}});
  compaction::EmergencyInput emergency;
  emergency.turn_id = in.turn_id;
  emergency.request = request_for(in, compaction::TriggerKind::overflow);
  emergency.messages = in.history;
  emergency.own_start = *in.own_start;
  emergency.stored_count = *in.own_start;
  emergency.shake_tail_tokens = strategy.protected_tail_tokens / 2;
  auto running = service->run_emergency_compaction(std::move(emergency));
  const auto stored = co_await std::move(running);
  if (!stored) co_return false;
  *in.own_start = *stored;
  co_return true;
}

}  // namespace vq::chat
