// Handoff compaction: the strategy's schemes in pipeline order until the context reaches its
// target, "handoff" asking a model for a structured summary that becomes the checkpoint.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "biz/compaction/compaction_run_state.hpp"
#include "biz/compaction/handoff.hpp"
#include "biz/compaction/message_inspection.hpp"
#include "biz/compaction/shake.hpp"
#include "biz/compaction/soft_compact.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/model/prompts.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/session_repository.hpp"

namespace vq::compaction {

namespace {

constexpr std::string_view kTarget = "velquined::compaction";

bool is_deterministic(std::string_view scheme) {
  return scheme == "shake" || scheme == "soft-compact" || scheme == "semantic-compact";
}

// Races `task` against the cancellation; none when the cancellation came first.
template <class T>
rt::Task<std::optional<T>> unless_cancelled(rt::Task<T> task, std::optional<rt::CancellationToken> cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!cancel) co_return std::optional<T>(co_await std::move(task));
  if (cancel->is_cancelled()) co_return std::nullopt;
  auto cancelled = cancel->cancelled();
  auto either = std::move(task) || std::move(cancelled);
  auto result = co_await std::move(either);
  if (result.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(result)));
}

struct Started {
  std::optional<ModelResult<ModelStream>> result;
};
rt::Task<Started> start_model(std::shared_ptr<ChatModel> model, ModelRequest request) {
  Started s;
  s.result.emplace(co_await model->start(std::move(request)));
  co_return s;
}

std::string model_error_string(const ModelError& e) {
  return e.code.empty() ? e.message : "[" + e.code + "] " + e.message;
}

}  // namespace

std::string build_handoff_instruction(const std::optional<std::string>& focus) {
  std::string sections;
  for (std::size_t i = 0; i < std::size(kHandoffSections); ++i) {
    if (i) sections += '\n';
    sections += std::to_string(i + 1) + ". " + std::string(kHandoffSections[i]);
  }
  const model::PromptPair pairs[] = {{"sections", sections}};
  std::string text =
      model::render_prompt_template(model::resolve_prompts_dir(), model::PromptKind::CompactionHandoffInstruction, pairs)
          .text;
  if (focus && !trim(*focus).empty()) text += "\nFocus: " + std::string(trim(*focus));
  return text;
}

std::vector<std::string> collect_recent_files(const std::vector<FlatMessage>& messages, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& calls = messages[i].message.toolCalls;
    for (std::size_t c = calls.size(); c-- > 0;) {
      if (!file_operation_kind(calls[c].name)) continue;
      auto path = file_operation_target(calls[c].arguments);
      if (!path || std::find(out.begin(), out.end(), *path) != out.end()) continue;
      out.push_back(std::move(*path));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

std::optional<std::string> find_goal_snapshot(const std::vector<FlatMessage>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto name = tool_result_name(messages, i);
    if (name && contains(*name, "goal.read")) return cut_with_ellipsis(messages[i].message.content, 800);
  }
  return std::nullopt;
}

std::string build_working_set(const std::vector<std::string>& recent_files, const std::optional<std::string>& goal,
                              std::string_view task_section) {
  if (recent_files.empty() && !goal && task_section.empty()) return {};
  std::string out = "\n\nWorking set to keep active:\n";
  if (!recent_files.empty()) {
    out += "- Recent files: ";
    for (std::size_t i = 0; i < recent_files.size(); ++i) {
      if (i) out += ", ";
      out += recent_files[i];
    }
    out += "\n";
  }
  if (goal) out += "- Goal snapshot: " + cut_with_ellipsis(*goal, 800) + "\n";
  out += task_section;
  return out;
}

std::vector<CompactionSchemeEntry> scheme_list(const ContextStrategy& strategy, const CompactionTrigger& trigger) {
  std::vector<CompactionSchemeEntry> out;
  if (trigger.kind == TriggerKind::manual && trigger.scheme) {
    for (const auto& e : strategy.pipeline)
      if (ascii_iequals(e.scheme_id, *trigger.scheme)) out.push_back(e);  // ASCII case only, by rule
    return out;
  }
  for (const auto& e : strategy.pipeline)
    if (e.enabled) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const CompactionSchemeEntry& a, const CompactionSchemeEntry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return scheme_index(a.scheme_id).value_or(99) < scheme_index(b.scheme_id).value_or(99);
  });
  if (trigger.kind == TriggerKind::idle_warm && !strategy.idle_compact.warm_allow_llm_handoff)
    std::erase_if(out, [](const CompactionSchemeEntry& e) { return e.scheme_id == "handoff"; });
  if (trigger.kind == TriggerKind::idle_cold)
    std::erase_if(out, [](const CompactionSchemeEntry& e) {
      return e.scheme_id != "shake" && e.scheme_id != "soft-compact" && e.scheme_id != "semantic-compact" &&
             e.scheme_id != "snap-compact";
    });
  return out;
}

rt::Task<std::string> CompactionService::handoff_summary(const CompactionRequest& request, const HandoffParams& params,
                                                         std::vector<ModelMessage> evicted,
                                                         std::optional<rt::CancellationToken> cancel) {
  if (!deps_.models) fail("MODEL", "no model factory for the handoff summary");
  // The session's own model first (or last, by policy); only resolution falls back.
  std::vector<std::pair<std::optional<std::string>, std::string>> order = {{request.provider, request.model_id},
                                                                          {std::nullopt, std::string()}};
  if (params.summary_model_policy == SummaryModelPolicy::fast_then_same) std::swap(order[0], order[1]);
  std::shared_ptr<ChatModel> chat;
  std::string resolve_error;
  for (const auto& [provider, model] : order) {
    auto resolving = deps_.models->resolve_text_model(provider, model);
    auto resolved = co_await std::move(resolving);
    if (resolved.ok()) {
      chat = resolved.value();
      break;
    }
    resolve_error = model_error_string(resolved.error());
  }
  if (!chat) fail("MODEL", resolve_error);

  auto job = [focus = request.trigger.kind == TriggerKind::manual ? std::optional<std::string>(request.trigger.focus)
                                                                  : std::nullopt] {
    return build_handoff_instruction(focus);
  };
  std::string instruction = co_await rt::spawn_blocking(std::move(job));
  ModelRequest model_request;
  model_request.messages = std::move(evicted);
  model_request.messages.push_back(new_model_message_with_text(std::move(instruction)));
  model_request.max_tokens = std::clamp<std::uint32_t>(params.handoff_max_tokens, 512, 16384);
  model_request.request_context = ModelRequestContext{request.session_id, request.agent_id, std::string("compaction")};
  auto starting = start_model(chat, std::move(model_request));
  auto started = co_await unless_cancelled(std::move(starting), cancel);
  if (!started) fail("CANCELLED", "compaction cancelled during handoff");
  if (!started->result->ok()) fail("MODEL", model_error_string(started->result->error()));
  ModelStream stream = std::move(started->result->value());
  std::string summary;
  for (;;) {
    auto next = stream.next();
    auto item = co_await unless_cancelled(std::move(next), cancel);
    if (!item) fail("CANCELLED", "compaction cancelled during handoff");
    if (!*item) break;
    if (auto* error = std::get_if<ModelError>(&**item)) fail("MODEL", model_error_string(*error));
    const auto& event = std::get<ModelEvent>(**item);
    if (event.kind() == ModelEvent::Kind::content) summary += std::get<ModelEvent::Content>(event.value).text;
  }
  if (trim(summary).empty()) fail("MODEL", "handoff summary was empty");
  co_return summary;
}

rt::Task<CompactionOutcome> CompactionService::run_handoff(CompactionRequest request, ContextStrategy strategy,
                                                           std::optional<rt::CancellationToken> cancel) {
  RunState state;
  state.system_prompt = request.system_prompt;
  state.tools = request.tools;
  auto loading = deps_.sessions->list_active_messages(request.session_id);
  state.history = session_messages_to_model_turns(co_await std::move(loading));
  const auto window = co_await model_window(request.provider, request.model_id);
  WatermarkBudget budget = compute_watermark_budget(strategy, window);
  cap_target_by_trigger(budget, request.trigger.kind, strategy.watermark_mode == WatermarkMode::absolute_tokens);
  const auto size = calibrated_size(estimate_context_tokens(state.history, request.system_prompt, request.tools),
                                    request.reported_prompt_tokens);
  state.factor = size.factor;
  state.before = size.effective;
  std::uint64_t current = size.effective;
  if (request.apply_trigger_rule) {
    std::uint64_t old_tool_tokens = 0;
    if (request.trigger.kind != TriggerKind::automatic) {
      const auto flat = flatten_turn_messages(state.history);
      old_tool_tokens = old_tool_output_tokens(flat, protected_turns_start(flat, 2));
    }
    if (!needs_compaction(size.effective, budget, request.trigger.kind, old_tool_tokens, request.force)) {
      CompactionOutcome unchanged;
      unchanged.context = unflatten_turn_messages(std::move(state.history));
      unchanged.before_tokens = unchanged.after_tokens = size.effective;
      co_return unchanged;
    }
  }
  // What a run that changes nothing gives back: the history as loaded. Only the entries a
  // scheme rewrote are kept as they were, not a copy of the whole history.
  OriginalMessages originals;
  auto unchanged = [&] {
    restore_original_messages(state.history, originals);
    CompactionOutcome out;
    out.context = unflatten_turn_messages(std::move(state.history));
    out.before_tokens = out.after_tokens = size.effective;
    return out;
  };

  auto flat = flatten_turn_messages(state.history);
  const std::size_t tail = protected_tail_start(flat, strategy.protected_tail_tokens, strategy.protected_tail_min_turns);
  const auto schemes = scheme_list(strategy, request.trigger);
  auto check_cancel = [&](std::string_view what) {
    if (cancel && cancel->is_cancelled()) fail("CANCELLED", what);
  };
  auto ensure_plan = [&] {
    if (!state.plan) state.set_plan(select_semantic_evictions(flat, tail, pipeline_semantic_params(), 0));
  };
  std::optional<std::string> section;
  auto get_section = [&]() -> rt::Task<std::string> {
    if (!section) section = co_await task_section(request.session_id);
    co_return *section;
  };
  const auto snap = snap_compact_params(strategy);
  auto snap_checkpoint = [&]() -> rt::Task<void> {
    const std::string tasks_text = co_await get_section();
    const std::string text =
        build_snap_checkpoint(state.plan->evicted_messages, state.plan->receipts, snap, tasks_text);
    state.set_checkpoint(request.session_id, "snap-compact", kSnapshotTag, text);
    state.applied.push_back("snap-compact");
    current = state.estimate();
  };
  bool deterministic_only = false;
  const bool on_request = request.on_request;
  for (std::size_t k = 0; k < schemes.size(); ++k) {
    const auto& entry = schemes[k];
    const std::string& id = entry.scheme_id;
    if (!on_request && current <= budget.target_tokens) break;
    check_cancel("compaction cancelled");
    if (state.checkpoint) break;
    if (deterministic_only && !is_deterministic(id)) continue;
    if (id == "shake") {
      auto params = std::holds_alternative<ShakeParams>(entry.params) ? std::get<ShakeParams>(entry.params) : ShakeParams{};
      // Shaken in place and measured before the history is touched; a rejected shake is undone
      // from what it changed.
      ShakeUndo undo;
      const auto result = shake_messages(flat, shake_options(params), tail, &undo);
      bool accepted = false;
      if (result.changed > 0) {
        const std::uint64_t next = state.estimate(flat);
        std::uint64_t required = 0;
        if (request.trigger.kind == TriggerKind::automatic) required = params.min_shake_net_gain_tokens;
        if (request.trigger.kind == TriggerKind::manual) required = 64;
        const bool last = k + 1 == schemes.size();
        if (next < current && (last || current - next >= required)) {
          undo.clear();
          write_back_flat(state.history, flat, result.image_notes, &originals);
          accepted = true;
          current = next;
          state.shaken = result.changed;
          state.applied.push_back("shake");
        }
      }
      if (!accepted) undo_shake(flat, undo);
    } else if (id == "soft-compact") {
      auto params = std::holds_alternative<SoftCompactParams>(entry.params) ? std::get<SoftCompactParams>(entry.params)
                                                                           : SoftCompactParams{};
      if (soft_compact_messages(flat, params, tail) > 0) {
        write_back_flat(state.history, flat, {}, &originals);
        current = state.estimate();
        state.applied.push_back("soft-compact");
      }
    } else if (id == "semantic-compact") {
      auto params = std::holds_alternative<SemanticCompactParams>(entry.params)
                        ? std::get<SemanticCompactParams>(entry.params)
                        : SemanticCompactParams{};
      auto plan = select_semantic_evictions(flat, tail, params, budget.budget_tokens);
      if (plan.evicts()) {
        state.pinned = plan.pinned_count;
        state.set_plan(std::move(plan));
        current = state.estimate();
        state.applied.push_back("semantic-compact");
      }
    } else if (id == "snap-compact") {
      ensure_plan();
      if (state.plan->evicts()) co_await snap_checkpoint();
    } else if (id == "handoff") {
      ensure_plan();
      if (state.plan->evicts() && current > budget.skip_handoff_below_tokens) {
        const auto params =
            std::holds_alternative<HandoffParams>(entry.params) ? std::get<HandoffParams>(entry.params) : HandoffParams{};
        const auto files = collect_recent_files(flat, params.reinject_max_recent_files);
        const auto goal = find_goal_snapshot(flat);
        const std::string tasks_text = co_await get_section();
        const std::string working_set = build_working_set(files, goal, tasks_text);
        std::optional<std::string> summary;
        try {
          auto summarising = handoff_summary(request, params, state.plan->evicted_messages, cancel);
          summary = co_await std::move(summarising);
        } catch (const std::exception& e) {
          if (rt::is_cancellation(e) || has_error_code(e.what(), "CANCELLED")) throw;
          log::warn(kTarget, "handoff summary failed; folding with snap-compact",
                    {{"session_id", request.session_id}, {"error", e.what()}});
        }
        if (summary) {
          state.set_checkpoint(request.session_id, "handoff", kHandoffTag, *summary + working_set);
          state.applied.push_back("handoff");
          current = state.estimate();
        } else {
          co_await snap_checkpoint();
        }
      }
    }
    if (on_request && current <= budget.target_tokens) break;
    if (is_deterministic(id) && current < budget.skip_handoff_below_tokens) deterministic_only = true;
  }
  // A pending plan is never applied without the checkpoint that keeps its evidence.
  if (!state.checkpoint && state.plan && state.plan->evicts()) co_await snap_checkpoint();

  // Evicted episodes come back while they fit under the target, for the turn's own runs only: a
  // run on request below its target would take every one back and commit a checkpoint that folds
  // nothing.
  if (state.checkpoint && current < budget.target_tokens &&
      semantic_compact_params(strategy).headroom_backfill_enabled && !on_request &&
      request.trigger.kind != TriggerKind::idle_warm && request.trigger.kind != TriggerKind::idle_cold) {
    const auto params = semantic_compact_params(strategy);
    auto candidates = score_backfill_episodes(flat, state.evicted, params);
    std::stable_sort(candidates.begin(), candidates.end(), [](const BackfillCandidate& a, const BackfillCandidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.entry_indices < b.entry_indices;
    });
    const std::uint64_t pin_budget = std::min<std::uint64_t>(
        params.max_pinned_tokens,
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(params.pin_budget_ratio * budget.target_tokens)));
    std::uint64_t restored = 0;
    const std::string scheme = state.checkpoint_scheme;
    const std::string text = state.checkpoint_text;
    for (const auto& c : candidates) {
      // What this candidate takes out of the plan, to be put back when it does not fit; the
      // checkpoint it replaces is set aside, not copied.
      std::vector<std::pair<std::size_t, ModelMessage>> removed_messages;
      std::vector<std::pair<std::size_t, EpisodeReceipt>> removed_receipts;
      std::vector<std::size_t> removed_entries;
      auto saved_checkpoint = std::move(state.checkpoint);
      auto saved_text = std::move(state.checkpoint_text);
      auto& plan = *state.plan;
      for (std::size_t k = c.start; k < c.end && k < flat.size(); ++k)
        if (auto it = std::find(plan.evicted_messages.begin(), plan.evicted_messages.end(), flat[k].message);
            it != plan.evicted_messages.end()) {
          removed_messages.emplace_back(static_cast<std::size_t>(it - plan.evicted_messages.begin()), std::move(*it));
          plan.evicted_messages.erase(it);
        }
      {
        std::vector<EpisodeReceipt> kept;
        for (std::size_t r = 0; r < plan.receipts.size(); ++r) {
          if (plan.receipts[r].label == c.label)
            removed_receipts.emplace_back(r, std::move(plan.receipts[r]));
          else
            kept.push_back(std::move(plan.receipts[r]));
        }
        plan.receipts = std::move(kept);
      }
      for (auto e : c.entry_indices)
        if (state.evicted.erase(e)) removed_entries.push_back(e);
      if (scheme == "handoff") {
        state.set_checkpoint(request.session_id, "handoff", kHandoffTag, text);
      } else {
        const std::string tasks_text = co_await get_section();
        state.set_checkpoint(request.session_id, "snap-compact", kSnapshotTag,
                             build_snap_checkpoint(plan.evicted_messages, plan.receipts, snap, tasks_text));
      }
      const std::uint64_t next = state.estimate();
      const std::uint64_t growth = next > current ? next - current : 0;
      if (next <= budget.target_tokens && saturating_add(restored, growth) <= pin_budget) {
        restored = saturating_add(restored, growth);
        current = next;
        state.pinned = state.pinned == UINT32_MAX ? state.pinned : state.pinned + 1;
        continue;
      }
      // Put back in reverse order of removal, each at the place it was taken from.
      for (auto it = removed_messages.rbegin(); it != removed_messages.rend(); ++it)
        plan.evicted_messages.insert(plan.evicted_messages.begin() + static_cast<std::ptrdiff_t>(it->first),
                                     std::move(it->second));
      for (auto& [r, receipt] : removed_receipts)
        plan.receipts.insert(plan.receipts.begin() + static_cast<std::ptrdiff_t>(r), std::move(receipt));
      state.evicted.insert(removed_entries.begin(), removed_entries.end());
      state.checkpoint = std::move(saved_checkpoint);
      state.checkpoint_text = std::move(saved_text);
      break;
    }
  }
  // The commit needs neither the working copy nor the plan's evicted messages.
  std::vector<FlatMessage>().swap(flat);
  state.plan.reset();
  if (state.applied.empty()) co_return unchanged();
  state.after = state.estimate();
  // Background and automatic runs that gained nothing leave the session as it is.
  const bool background = request.trigger.kind == TriggerKind::automatic ||
                          request.trigger.kind == TriggerKind::idle_warm || request.trigger.kind == TriggerKind::idle_cold;
  if (background && state.after >= state.before) co_return unchanged();
  check_cancel("compaction cancelled before commit");
  co_return co_await commit(request, state);
}

}  // namespace vq::compaction
