// Schedule ticks, runs and their automation turns, over real team.db and session files.
#include "biz/team/schedule_loop.hpp"

#include "biz/team/team_fixture.hpp"
#include "common/util/time.hpp"

namespace vq::team {
namespace {

using test::kLead;

class ScheduleRuns : public test::TeamFixture {
 protected:
  TeamSchedule add_schedule(const std::string& expr, std::int64_t created, std::optional<std::int64_t> next,
                            bool enabled = true, const std::string& team_id = "team_a") {
    TeamSchedule s;
    s.id = "sch_" + std::to_string(counter_++);
    s.team_id = team_id;
    s.name = "report";
    s.schedule_expr = expr;
    s.timezone = "UTC";
    s.prompt_template = "write the report";
    s.enabled = enabled;
    s.next_run_at_ms = next;
    s.created_at_ms = created;
    s.updated_at_ms = created;
    return store_->upsert_schedule(s);
  }
  std::vector<ScheduleRun> runs_of(const TeamSchedule& s) { return store_->list_schedule_runs(s.team_id, s.id, 100); }
  // Waits until the run is no longer running.
  ScheduleRun settled(const TeamSchedule& s) {
    EXPECT_TRUE(eventually([&] {
      auto runs = runs_of(s);
      return !runs.empty() && runs[0].status != RunStatus::Running;
    }));
    return runs_of(s).at(0);
  }
  int counter_ = 1;
};

TEST_F(ScheduleRuns, ASlotRunsOnceAcrossTicksAndARestart) {
  make_default_team();
  const std::int64_t slot = *parse_rfc3339("2026-03-01T09:00:00Z");
  const auto schedule = add_schedule("schedule:daily:09:00", slot - 86'400'000, slot);

  auto orch = orchestrator();
  run(schedule_tick(orch, slot + 5'000));
  const auto advanced = *store_->get_schedule("team_a", schedule.id);
  EXPECT_EQ(advanced.next_run_at_ms, slot + 86'400'000);
  run(schedule_tick(orch, slot + 20'000));  // not due any more

  // A daemon that stopped after the run began but before the next run moved looks again.
  store_->upsert_schedule(schedule);
  auto restarted = orchestrator();
  run(schedule_tick(restarted, slot + 35'000));

  const auto runs = runs_of(schedule);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].dedupe_key, "scheduled:" + std::to_string(slot));
  EXPECT_EQ(runs[0].trigger_source, TriggerSource::Scheduled);
  EXPECT_EQ(runs[0].trace_agent_id, kLead);
  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 1; }));
  const auto started = turns_->started()[0];
  EXPECT_EQ(started.start.message, "write the report");
  EXPECT_EQ(started.start.session_id, runs[0].trace_session_id);
  EXPECT_EQ(started.start.extra_system_prompt, "principal");
  EXPECT_EQ(started.start.origin->at("scheduleId"), schedule.id);

  // The lead's main session is titled with the lead's name and becomes idle after the turn.
  const auto main = run(orch->list_team_sessions("team_a", std::nullopt));
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].title, "Lead");
  EXPECT_EQ(main[0].role, "main");
  run(turns_->finish(started.start.session_id, "completed", std::string(1000, 'x')));
  const auto done = settled(schedule);
  EXPECT_EQ(done.status, RunStatus::Succeeded);
  EXPECT_EQ(done.summary, std::string(400, 'x'));
  EXPECT_EQ(done.trace_turn_id, started.turn_id);
  EXPECT_TRUE(eventually([&] { return run(orch->list_team_sessions("team_a", std::nullopt))[0].status == "idle"; }));
  EXPECT_GE(events_->count("schedule.run"), 2u);
}

TEST_F(ScheduleRuns, IntervalSlotsOlderThanAMinuteAreNotMadeUp) {
  make_default_team();
  const std::int64_t t = *parse_rfc3339("2026-03-01T10:00:00Z");
  const auto schedule = add_schedule("schedule:interval:60m", t, std::nullopt);
  run(schedule_tick(orchestrator(), t + 3'600'000 + 61'000));
  EXPECT_TRUE(runs_of(schedule).empty());
  EXPECT_EQ(store_->get_schedule("team_a", schedule.id)->next_run_at_ms, t + 2 * 3'600'000);
}

TEST_F(ScheduleRuns, DisabledSchedulesNeverRun) {
  make_default_team();
  const std::int64_t slot = *parse_rfc3339("2026-03-01T09:00:00Z");
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt, false);
  auto orch = orchestrator();
  run(schedule_tick(orch, slot + 5'000));
  EXPECT_TRUE(runs_of(schedule).empty());
  EXPECT_EQ(error_of(orch->trigger_schedule("team_a", schedule.id)), "[FAILED_PRECONDITION] schedule is disabled");
  EXPECT_EQ(error_of(orch->trigger_schedule("team_a", "sch_none")), "[NOT_FOUND] schedule 'sch_none' does not exist");
}

TEST_F(ScheduleRuns, ATeamWithoutLeadRecordsAFailedRun) {
  make_team("team_a", nlohmann::json::array({{{"memberId", "m"}, {"agentId", "not-an-agent"}}}));
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt);
  const auto run_now = run(orchestrator()->trigger_schedule("team_a", schedule.id));
  EXPECT_EQ(run_now.status, RunStatus::Failed);
  EXPECT_EQ(run_now.error_message, "[FAILED_PRECONDITION] project group has no lead member");
  EXPECT_EQ(runs_of(schedule).at(0).status, RunStatus::Failed);
}

TEST_F(ScheduleRuns, ManualRunsQueueOnTheMainSessionOneAfterTheOther) {
  make_default_team();
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt);
  auto orch = orchestrator();
  const auto first = run(orch->trigger_schedule("team_a", schedule.id));
  const auto second = run(orch->trigger_schedule("team_a", schedule.id));
  EXPECT_NE(first.dedupe_key, second.dedupe_key);
  EXPECT_TRUE(first.dedupe_key.starts_with("manual:"));
  EXPECT_EQ(first.trace_session_id, second.trace_session_id);  // one main session
  // The first found the session idle: its turn had started when the trigger answered. The second
  // waits behind it, still without a turn.
  ASSERT_EQ(turns_->started().size(), 1u);
  EXPECT_EQ(first.status, RunStatus::Running);
  EXPECT_EQ(first.trace_turn_id, turns_->started()[0].turn_id);
  EXPECT_EQ(second.status, RunStatus::Running);
  EXPECT_EQ(second.trace_turn_id, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(turns_->started().size(), 1u);  // the second waits for the first
  run(turns_->finish(*first.trace_session_id, "failed", std::nullopt, std::string("[HTTP_500] upstream exploded")));
  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 2; }));
  run(turns_->finish(*first.trace_session_id, "failed", std::nullopt));
  ASSERT_TRUE(eventually([&] {
    const auto runs = runs_of(schedule);
    return runs.size() == 2 && runs[0].status != RunStatus::Running && runs[1].status != RunStatus::Running;
  }));
  for (const auto& r : runs_of(schedule)) {
    if (r.id == first.id) {
      EXPECT_EQ(r.status, RunStatus::Failed);
      EXPECT_EQ(r.error_message, "[HTTP_500] upstream exploded");  // the turn's error, not its status
    } else {
      EXPECT_EQ(r.status, RunStatus::Failed);
      EXPECT_EQ(r.error_message, "failed");  // no error text: the status
    }
  }
}

TEST_F(ScheduleRuns, ARunWhoseTurnCannotStartFails) {
  make_default_team();
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt);
  turns_->fail_next_start();
  // The trigger answers the run as the failed start left it.
  const auto answered = run(orchestrator()->trigger_schedule("team_a", schedule.id));
  EXPECT_EQ(answered.status, RunStatus::Failed);
  EXPECT_EQ(answered.error_message, "[INTERNAL] start refused");
  EXPECT_TRUE(answered.finished_at_ms.has_value());
  const auto stored = runs_of(schedule).at(0);
  EXPECT_EQ(stored.status, RunStatus::Failed);
  EXPECT_EQ(stored.error_message, "[INTERNAL] start refused");
}

// A turn of someone else that takes the idle session between the look and the start: the run
// waits at the head of the queue and starts when that turn ends.
TEST_F(ScheduleRuns, ARunRefusedByABusySessionWaitsForIt) {
  make_default_team();
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt);
  turns_->rival_next_start();
  auto orch = orchestrator();
  const auto answered = run(orch->trigger_schedule("team_a", schedule.id));
  EXPECT_EQ(answered.status, RunStatus::Running);
  EXPECT_EQ(answered.trace_turn_id, std::nullopt);
  EXPECT_TRUE(turns_->started().empty());
  run(turns_->finish(*answered.trace_session_id, "completed", std::nullopt));
  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return runs_of(schedule).at(0).trace_turn_id == turns_->started()[0].turn_id; }));
}

TEST_F(ScheduleRuns, RestartReconcilesRunsAndSessions) {
  make_default_team();
  const auto schedule = add_schedule("schedule:daily:09:00", 0, std::nullopt);
  const auto session = run(sessions_->create_session("main", std::string(kLead)));
  // Runs a stopped daemon left running: one whose turn completed, one whose turn never ended,
  // one that never got a turn.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"srun_done", "turn_done", "completed"}, {"srun_open", "turn_open", "in_progress"}, {"srun_none", nullptr, nullptr}};
  for (const auto& [id, turn, status] : cases) {
    ScheduleRun r;
    r.id = id;
    r.schedule_id = schedule.id;
    r.team_id = "team_a";
    r.dedupe_key = std::string("manual:") + id;
    r.started_at_ms = 1;
    if (turn) {
      r.trace_session_id = session.id;
      r.trace_turn_id = turn;
      run(sessions_->create_turn(session::TurnRecord{turn, session.id, status, 1, {}, {}}));
    }
    store_->insert_schedule_run(r);
  }
  run(sessions_->append_message(
      session::StoredSessionMessage{"msg_x", session.id, std::string("turn_done"), "assistant", " the answer ", {}, 1,
                                    std::nullopt, {}}));

  run(orchestrator()->reconcile_at_start());
  for (const auto& r : runs_of(schedule)) {
    if (r.id == "srun_done") {
      EXPECT_EQ(r.status, RunStatus::Succeeded);
      EXPECT_EQ(r.summary, "the answer");
    } else {
      EXPECT_EQ(r.status, RunStatus::Failed) << r.id;
      EXPECT_EQ(r.error_message, "daemon restarted before the run completed") << r.id;
    }
  }
}

}  // namespace
}  // namespace vq::team
