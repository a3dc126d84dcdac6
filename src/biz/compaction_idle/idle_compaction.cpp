#include "biz/compaction_idle/idle_compaction.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/memory_trim.hpp"
#include "common/util/time.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/task_records/task_records.hpp"

namespace vq::compaction {

namespace {

using njson = nlohmann::json;
constexpr std::string_view kTarget = "velquined::compaction_idle";
constexpr std::int64_t kBackoffMs[] = {60000, 300000, 1800000};

std::uint64_t percent_of(std::uint64_t budget, std::uint64_t percent) {
  return std::max<std::uint64_t>(1, budget * percent / 100);
}

std::int64_t saturating_add_ms(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

void IdleTracker::record(const std::string& session_id, const std::string& turn_id, std::uint64_t context_tokens,
                         std::optional<std::string> agent_id, std::optional<std::string> provider, std::string model_id,
                         std::int64_t at_ms) {
  std::lock_guard lock(mu_);
  fill(entries_[session_id], session_id, turn_id, context_tokens, std::move(agent_id), std::move(provider),
       std::move(model_id), at_ms);
}

bool IdleTracker::seed(const std::string& session_id, const std::string& turn_id, std::uint64_t context_tokens,
                       std::optional<std::string> agent_id, std::optional<std::string> provider, std::string model_id,
                       std::int64_t at_ms) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(session_id);
  if (!inserted) return false;
  fill(it->second, session_id, turn_id, context_tokens, std::move(agent_id), std::move(provider), std::move(model_id),
       at_ms);
  return true;
}

void IdleTracker::fill(IdleEntry& e, const std::string& session_id, const std::string& turn_id,
                       std::uint64_t context_tokens, std::optional<std::string> agent_id,
                       std::optional<std::string> provider, std::string model_id, std::int64_t at_ms) {
  e.session_id = session_id;
  e.latest_turn_id = turn_id;
  e.last_activity_ms = at_ms;
  e.context_tokens = context_tokens;
  if (agent_id) e.agent_id = std::move(agent_id);
  if (provider) e.provider = std::move(provider);
  if (!model_id.empty()) e.model_id = std::move(model_id);
}

void IdleTracker::turn_started(const std::string& session_id, const std::string& turn_id) {
  std::optional<rt::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return;
    token = std::move(it->second.token);
    it->second.token.reset();
    it->second.latest_turn_id = turn_id;
    it->second.last_activity_ms = unix_ms();
  }
  if (token) token->cancel();
}

std::vector<IdleEntry> IdleTracker::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<IdleEntry> out;
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

std::optional<IdleEntry> IdleTracker::get(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

IdleCompactionJob::IdleCompactionJob(std::shared_ptr<CompactionService> service, std::shared_ptr<IdleTracker> tracker,
                                     IdleJobOptions options)
    : service_(std::move(service)), tracker_(std::move(tracker)), options_(std::move(options)) {}

std::int64_t IdleCompactionJob::now() const { return options_.now_ms ? options_.now_ms() : unix_ms(); }

std::size_t IdleCompactionJob::in_flight() const {
  std::lock_guard lock(in_flight_mu_);
  return in_flight_.size();
}

rt::Task<void> IdleCompactionJob::run_loop(std::shared_ptr<IdleCompactionJob> self, rt::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Ticks keep to their interval from the first one: a pass's own time does not push the next
  // tick back, and a tick missed during a long pass comes at once.
  auto next_tick = std::chrono::steady_clock::now();
  while (!shutdown.is_cancelled()) {
    try {
      auto pass = rt::spawn(run_tick(self));
      co_await pass.join();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "idle compaction tick task failed", {{"error", e.what()}});
    }
    next_tick += self->options_.interval;
    const auto now = std::chrono::steady_clock::now();
    auto waiting = rt::sleep(next_tick > now ? next_tick - now : std::chrono::steady_clock::duration::zero());
    auto stopping = shutdown.cancelled();
    auto either = std::move(waiting) || std::move(stopping);
    co_await std::move(either);
  }
}

rt::Task<void> IdleCompactionJob::run_tick(std::shared_ptr<IdleCompactionJob> self) {
  const ContextStrategy strategy = co_await self->service_->load_strategy();
  const auto& idle = strategy.idle_compact;
  if (!strategy.enabled || !idle.enabled) co_return;
  const auto entries = self->tracker_->snapshot();
  const std::int64_t now = self->now();
  const auto& deps = self->service_->deps();
  for (const auto& e : entries) {
    if (e.token && !e.token->is_cancelled()) continue;
    const std::int64_t idle_ms = std::max<std::int64_t>(0, now - e.last_activity_ms);
    if (idle_ms < static_cast<std::int64_t>(idle.warm_delay_seconds) * 1000) continue;
    if (e.handled_turn_id && *e.handled_turn_id == e.latest_turn_id) continue;
    if (e.next_retry_at_ms > now) continue;

    const auto window = co_await self->service_->model_window(e.provider, e.model_id);
    const std::uint64_t full = window && *window ? *window : strategy.default_context_window_tokens;
    std::uint64_t budget = full > strategy.reserve_output_tokens ? full - strategy.reserve_output_tokens : 0;
    budget = budget > strategy.safety_buffer_tokens ? budget - strategy.safety_buffer_tokens : 0;
    budget = std::max<std::uint64_t>(1, budget);
    std::uint64_t warm = 0;
    std::uint64_t cold = 0;
    const bool tokens_mode = idle.watermark_mode == WatermarkMode::absolute_tokens;
    if (tokens_mode) {
      const std::uint64_t cap = std::max<std::uint64_t>(1, budget * 95 / 100);
      warm = std::max<std::uint64_t>(1, std::min<std::uint64_t>(idle.warm_watermark_tokens, cap));
      cold = std::max<std::uint64_t>(1, std::min({static_cast<std::uint64_t>(idle.cold_watermark_tokens), cap, warm}));
    } else {
      warm = percent_of(budget, idle.warm_watermark_percent);
      cold = percent_of(budget, idle.cold_watermark_percent);
    }
    const bool is_cold = idle_ms >= static_cast<std::int64_t>(idle.cold_delay_seconds) * 1000;
    std::uint64_t threshold = is_cold ? cold : warm;
    if (!tokens_mode) threshold = std::min<std::uint64_t>(threshold, is_cold ? 120000 : 200000);
    if (e.context_tokens < threshold) continue;
    {
      std::lock_guard lock(self->in_flight_mu_);
      if (self->in_flight_.count(e.session_id)) continue;
    }
    if (deps.turn_running && deps.turn_running(e.session_id)) continue;
    try {
      auto reading = deps.sessions->latest_turn_id(e.session_id);
      const auto latest = co_await std::move(reading);
      if (latest && *latest != e.latest_turn_id) {
        log::info(kTarget, "idle compaction skipped because a newer turn is already open",
                  {{"session_id", e.session_id}});
        continue;
      }
    } catch (const std::exception& ex) {
      if (rt::is_cancellation(ex)) throw;
      continue;
    }
    if (deps.list_tasks) {
      try {
        auto job = [list = deps.list_tasks, id = e.session_id] {
          for (const auto& t : list())
            if (t.origin && t.origin->kind == "session" && t.origin->id == id && !tasks::is_terminal(t.status))
              return true;
          return false;
        };
        if (co_await rt::spawn_blocking(std::move(job))) continue;
      } catch (const std::exception& ex) {
        if (rt::is_cancellation(ex)) throw;
        log::warn(kTarget, "could not check active tasks for idle compaction",
                  {{"session_id", e.session_id}, {"error", ex.what()}});
        continue;
      }
    }
    rt::CancellationToken token;
    {
      std::lock_guard lock(self->tracker_->mu_);
      auto it = self->tracker_->entries_.find(e.session_id);
      if (it == self->tracker_->entries_.end() || (it->second.token && !it->second.token->is_cancelled())) continue;
      it->second.token = token;
    }
    {
      std::lock_guard lock(self->in_flight_mu_);
      self->in_flight_.insert(e.session_id);
    }
    Pick pick;
    pick.request.session_id = e.session_id;
    pick.request.agent_id = e.agent_id;
    pick.request.expected_turn_id = e.latest_turn_id;
    pick.request.trigger.kind = is_cold ? TriggerKind::idle_cold : TriggerKind::idle_warm;
    pick.request.reported_prompt_tokens = e.context_tokens;
    pick.request.provider = e.provider;
    pick.request.model_id = e.model_id;
    pick.token = token;
    pick.cold = is_cold;
    rt::spawn(run_for_session(self, std::move(pick)));
  }
}

rt::Task<void> IdleCompactionJob::run_for_session(std::shared_ptr<IdleCompactionJob> self, Pick pick) {
  struct Release {
    std::shared_ptr<IdleCompactionJob> job;
    std::string session_id;
    ~Release() {
      std::lock_guard lock(job->in_flight_mu_);
      job->in_flight_.erase(session_id);
    }
  } release{self, pick.request.session_id};
  const auto& req = pick.request;
  const std::string trigger(trigger_name(req.trigger.kind));
  const std::string turn_id = req.expected_turn_id.value_or(std::string());
  njson base = {{"sessionId", req.session_id},
                {"turnId", turn_id},
                {"agentId", req.agent_id ? njson(*req.agent_id) : njson(nullptr)},
                {"trigger", trigger}};
  self->service_->publish("session.compaction.started", base);
  auto mark_handled = [&](bool reset_failures) {
    std::lock_guard lock(self->tracker_->mu_);
    auto it = self->tracker_->entries_.find(req.session_id);
    if (it == self->tracker_->entries_.end() || it->second.latest_turn_id != turn_id) return;
    it->second.handled_turn_id = turn_id;
    if (reset_failures) {
      it->second.consecutive_failures = 0;
      it->second.next_retry_at_ms = 0;
    }
  };
  std::optional<std::string> error;
  CompactionOutcome outcome;
  try {
    auto running = self->service_->compact(req, pick.token);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    error = e.what();
  }
  {
    // Compacting read and copied the session's whole history; an idle daemon gives that back.
    auto trim = [] { release_freed_memory(); };
    rt::spawn(rt::spawn_blocking(std::move(trim)));
  }
  if (!error) {
    njson completed = base;
    completed["strategyUsed"] = outcome.strategy_used ? njson(*outcome.strategy_used) : njson(nullptr);
    completed["beforeTokens"] = outcome.before_tokens;
    completed["afterTokens"] = outcome.after_tokens;
    completed["compacted"] = outcome.compacted;
    self->service_->publish("session.compaction.completed", completed);
    const std::string schemes = outcome.strategy_used.value_or(std::string());
    log::info(kTarget, "idle compaction completed",
              {{"event", "session.compaction"}, {"session_id", req.session_id}, {"trigger", trigger},
               {"before_tokens", outcome.before_tokens}, {"after_tokens", outcome.after_tokens}, {"schemes", schemes}});
    mark_handled(true);
    if (pick.cold) {
      const auto strategy = co_await self->service_->load_strategy();
      const auto& g = strategy.storage_gc;
      session::StorageGcConfig config{g.enabled,
                                      g.max_db_size_mb,
                                      g.retention_days,
                                      g.batch_delete_limit,
                                      g.incremental_vacuum_pages,
                                      g.min_retain_recent_compactions};
      try {
        auto cleaning = self->service_->deps().sessions->gc_inactive_messages(config, false, false);
        co_await std::move(cleaning);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "idle cold compaction storage gc failed",
                  {{"error", e.what()}, {"session_id", req.session_id}});
      }
    }
    co_return;
  }
  if (has_error_code(*error, "CONFLICT")) {
    log::info(kTarget, "idle compaction skipped due to concurrent turn advancement",
              {{"event", "session.compaction"}, {"session_id", req.session_id}});
    mark_handled(false);
    co_return;
  }
  if (has_error_code(*error, "CANCELLED")) {
    log::info(kTarget, "idle compaction cancelled by foreground turn",
              {{"event", "session.compaction"}, {"session_id", req.session_id}, {"trigger", trigger}});
    co_return;
  }
  bool tracked = false;
  std::uint32_t failures = 0;
  std::int64_t retry_at = 0;
  bool abandoned = false;
  {
    std::lock_guard lock(self->tracker_->mu_);
    auto it = self->tracker_->entries_.find(req.session_id);
    if (it != self->tracker_->entries_.end() && it->second.latest_turn_id == turn_id) {
      tracked = true;
      auto& entry = it->second;
      const std::uint32_t n = entry.consecutive_failures;
      entry.consecutive_failures = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
      entry.next_retry_at_ms = saturating_add_ms(self->now(), kBackoffMs[std::min<std::uint32_t>(n, 2)]);
      abandoned = n >= 2;
      if (abandoned) entry.handled_turn_id = turn_id;
      failures = entry.consecutive_failures;
      retry_at = entry.next_retry_at_ms;
    }
  }
  if (tracked) {
    log::warn(kTarget, "idle compaction failed",
              {{"event", "session.compaction"}, {"session_id", req.session_id}, {"trigger", trigger},
               {"consecutive_failures", failures}, {"next_retry_at_ms", retry_at}, {"abandoned", abandoned},
               {"error", *error}});
  } else {
    log::warn(kTarget, "idle compaction failed",
              {{"event", "session.compaction"}, {"session_id", req.session_id}, {"trigger", trigger}, {"error", *error}});
  }
  njson failed = base;
  failed["errorMessage"] = *error;
  self->service_->publish("session.compaction.failed", failed);
}

}  // namespace vq::compaction

namespace vq::compaction {

rt::Task<std::size_t> seed_idle_compaction(std::shared_ptr<IdleTracker> tracker,
                                           std::shared_ptr<session::SessionRepository> sessions) {
  auto quick = sessions->idle_seed_rows();
  std::optional<std::vector<session::IdleSeedRow>> rows = co_await std::move(quick);
  if (!rows) {
    // No single-pass read: each session's messages are walked from the newest.
    rows.emplace();
    auto listing = sessions->list_sessions(std::nullopt);
    const auto all = co_await std::move(listing);
    for (const auto& session : all) {
      if (session.archived) continue;
      std::vector<session::StoredSessionMessage> messages;
      try {
        auto reading = sessions->list_session_messages(session.id);
        messages = co_await std::move(reading);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        // One unreadable session database does not keep the others from being tracked.
        log::warn(kTarget, "idle compaction seed skipped a session", {{"session_id", session.id}, {"error", e.what()}});
        continue;
      }
      auto row = session::newest_prompt_size(messages);
      if (!row) continue;
      auto latest = sessions->latest_turn_id(session.id);
      if (auto turn = co_await std::move(latest)) row->turn_id = std::move(*turn);
      row->session_id = session.id;
      row->project_id = session.project_id;
      rows->push_back(std::move(*row));
    }
  }
  std::size_t taken = 0;
  for (auto& row : *rows) {
    std::optional<std::string> agent;
    if (row.project_id && row.project_id->starts_with("agt_")) agent = std::move(row.project_id);
    taken += tracker->seed(row.session_id, row.turn_id, row.prompt_tokens, std::move(agent), std::move(row.provider),
                           row.model_id, row.created_at_unix_ms)
                 ? 1
                 : 0;
  }
  co_return taken;
}

}  // namespace vq::compaction
