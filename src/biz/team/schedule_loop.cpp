// Schedule runs: the loop that starts due slots, the run start shared with the manual trigger
// and the schedule tool.
#include "biz/team/schedule_loop.hpp"

#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "biz/team/schedule_expression.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"

namespace vq::team {
namespace {

constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";
constexpr std::chrono::seconds kTick{15};

// One schedule of a tick: start its slot, then move its next run forward. A failed start leaves
// the next run where it is, so the slot is looked at again on the next tick.
rt::Task<void> handle_schedule(Orch orch, TeamSchedule schedule, std::int64_t now) {
  const ParsedSchedule parsed = parse_schedule(schedule.schedule_expr, schedule.timezone);
  if (const auto slot = current_slot(parsed, schedule.created_at_ms, now)) {
    auto starting = orch->start_schedule_run(schedule, "scheduled:" + std::to_string(*slot), TriggerSource::Scheduled, now);
    co_await std::move(starting);
  }
  const auto next = next_run_after(parsed, schedule.created_at_ms, now);
  auto store = orch->store();
  auto advancing = [store, schedule, next] { store->advance_next_run(schedule, next); };
  try {
    co_await rt::spawn_blocking(std::move(advancing));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    throw Error(std::string("[INTERNAL] advance schedule task failed: ") + e.what());
  }
}

}  // namespace

rt::Task<void> schedule_tick(std::shared_ptr<TeamChannelOrchestrator> orchestrator, std::int64_t now_ms) {
  auto store = orchestrator->store();
  std::vector<TeamSchedule> schedules;
  try {
    // Only the due rows: a tick between slots reads (almost) nothing.
    auto listing = [store, now_ms] { return store->list_due_schedules(now_ms); };
    schedules = co_await rt::spawn_blocking(std::move(listing));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "failed to list schedules", {{"error", e.what()}});
    co_return;
  }
  for (auto& schedule : schedules) {
    if (!schedule.enabled || (schedule.next_run_at_ms && *schedule.next_run_at_ms > now_ms)) continue;
    const std::string id = schedule.id;
    try {
      auto handling = handle_schedule(orchestrator, std::move(schedule), now_ms);
      co_await std::move(handling);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "schedule tick failed", {{"error", e.what()}, {"schedule_id", id}});
    }
  }
}

rt::Task<void> run_schedule_loop(std::shared_ptr<TeamChannelOrchestrator> orchestrator,
                                 rt::CancellationToken shutdown) {
  while (!shutdown.is_cancelled()) {
    auto ticking = schedule_tick(orchestrator, std::max<std::int64_t>(0, unix_ms()));
    co_await std::move(ticking);
    // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
    auto cancelled = shutdown.cancelled();
    auto waiting = rt::timeout(kTick, std::move(cancelled));
    if (co_await std::move(waiting)) co_return;
  }
}

rt::Task<std::optional<ScheduleRun>> TeamChannelOrchestrator::start_schedule_run(TeamSchedule schedule,
                                                                                 std::string dedupe_key,
                                                                                 TriggerSource trigger,
                                                                                 std::int64_t now_ms) {
  ScheduleRun run;
  run.id = system_request_id("srun_");
  run.schedule_id = schedule.id;
  run.team_id = schedule.team_id;
  run.dedupe_key = std::move(dedupe_key);
  run.trigger_source = trigger;
  run.status = RunStatus::Running;
  run.started_at_ms = now_ms;
  auto store = deps_.store;
  auto inserting = [store, run] { return store->insert_schedule_run(run); };
  if (!co_await rt::spawn_blocking(std::move(inserting))) co_return std::nullopt;

  ProjectGroup group;
  TeamSession main;
  std::optional<std::string> failure;
  try {
    auto self = shared_from_this();
    const std::string team_id = schedule.team_id;
    auto loading = [self, team_id] { return self->load_project_group(team_id); };
    group = co_await rt::spawn_blocking(std::move(loading));
    main = co_await ensure_main_session(schedule.team_id, group.lead_agent_id, group.lead_member_id,
                                        group.main_session_title);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) co_return co_await finalize_schedule_run(std::move(run), std::move(failure), std::nullopt);

  run.trace_session_id = main.session_id;
  run.trace_agent_id = group.lead_agent_id;
  auto tracing = [store, run] { store->update_schedule_run(run); };
  co_await rt::spawn_blocking(std::move(tracing));
  publish("schedule.run", write_schedule_run(run));

  AutomationTurnRequest request;
  request.session_id = main.session_id;
  request.team_id = schedule.team_id;
  request.agent_id = group.lead_agent_id;
  request.message = schedule.prompt_template;
  request.schedule_run = run;
  auto starting = start_automation_turn(std::move(request));
  AutomationStart started = co_await std::move(starting);
  co_return started.run ? *std::move(started.run) : run;
}

rt::Task<ScheduleRun> TeamChannelOrchestrator::trigger_schedule(std::string team_id, std::string schedule_id) {
  auto store = deps_.store;
  auto reading = [store, team_id, schedule_id] { return store->get_schedule(team_id, schedule_id); };
  auto schedule = co_await rt::spawn_blocking(std::move(reading));
  if (!schedule) throw Error("[NOT_FOUND] schedule '" + schedule_id + "' does not exist");
  if (!schedule->enabled) throw Error("[FAILED_PRECONDITION] schedule is disabled");
  auto run = co_await start_schedule_run(*schedule, "manual:" + uuid_v4_simple(), TriggerSource::Manual, unix_ms());
  if (!run) throw Error("[INTERNAL] duplicate manual schedule run");
  co_return *run;
}

}  // namespace vq::team
