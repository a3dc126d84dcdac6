// One tick of the team schedule loop over 10,000 schedules: finding in team.db the schedules
// that are due. Between their slots (the usual tick) nothing is due, with the team databases
// unchanged or each one edited since the last tick; the last benchmark makes every schedule
// due-checked (no next run stored) without starting runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "biz/team/orchestrator.hpp"
#include "biz/team/schedule_expression.hpp"
#include "biz/team/schedule_loop.hpp"
#include "common/util/time.hpp"
#include "domain/fs/layout.hpp"
#include "infra/team_db/automation_store.hpp"

namespace {

using namespace vq;
namespace fs = std::filesystem;

struct Bed {
  fs::path dir;
  std::shared_ptr<team_db::TeamAutomationStore> store;
  Bed(int teams, int per_team, bool stored_next_run) {
    dir = fs::temp_directory_path() / ("vq-schedule-bench-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(teams) + (stored_next_run ? "n" : "d"));
    fs::remove_all(dir);
    store = std::make_shared<team_db::TeamAutomationStore>(dir);
    const std::int64_t now = unix_ms();
    for (int t = 0; t < teams; ++t) {
      const std::string team_id = "team_" + std::to_string(t);
      fs::create_directories(layout::teams_dir(dir) / team_id);
      for (int i = 0; i < per_team; ++i) {
        team::TeamSchedule s;
        s.id = team_id + "_sch_" + std::to_string(i);
        s.team_id = team_id;
        s.name = "report";
        // A minute of the hour that is never the current one while the benchmark runs.
        s.schedule_expr = i % 2 ? "schedule:daily:03:17" : "17 3 * * MON-FRI";
        s.timezone = i % 3 ? "Europe/Berlin" : "UTC";
        s.prompt_template = "write the report";
        s.enabled = true;
        if (stored_next_run) s.next_run_at_ms = now + 86'400'000;
        s.created_at_ms = s.updated_at_ms = now;
        store->upsert_schedule(s);
      }
    }
  }
  ~Bed() { fs::remove_all(dir); }
};

std::shared_ptr<team::TeamChannelOrchestrator> orchestrator(const Bed& bed) {
  team::OrchestratorDeps deps;
  deps.data_dir = bed.dir;
  deps.store = bed.store;
  return std::make_shared<team::TeamChannelOrchestrator>(std::move(deps));
}

// The first tick after start-up reads every team's database; the benchmarks time the ticks after it.
double first_tick_ms(rt::Runtime& runtime, const std::shared_ptr<team::TeamChannelOrchestrator>& orch) {
  const auto start = std::chrono::steady_clock::now();
  runtime.block_on(team::schedule_tick(orch, unix_ms()));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScheduleTickNothingDue(benchmark::State& state) {
  const int teams = static_cast<int>(state.range(0));
  Bed bed(teams, 10'000 / teams, true);
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto orch = orchestrator(bed);
  state.counters["first_tick_ms"] = first_tick_ms(*runtime, orch);
  for (auto _ : state) runtime->block_on(team::schedule_tick(orch, unix_ms()));
  state.SetItemsProcessed(state.iterations() * 10'000);
  runtime->shutdown();
}
BENCHMARK(BM_ScheduleTickNothingDue)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tick when every team's database changed since the last one (one schedule edited per
// team), so each team's due rows are read again.
void BM_ScheduleTickAfterEdits(benchmark::State& state) {
  const int teams = static_cast<int>(state.range(0));
  Bed bed(teams, 10'000 / teams, true);
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto orch = orchestrator(bed);
  auto first = bed.store->list_all_schedules();
  std::vector<team::TeamSchedule> edited;
  for (std::size_t i = 0; i < first.size(); i += static_cast<std::size_t>(10'000 / teams)) edited.push_back(first[i]);
  state.counters["first_tick_ms"] = first_tick_ms(*runtime, orch);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& s : edited) {
      ++s.updated_at_ms;
      bed.store->upsert_schedule(s);
    }
    state.ResumeTiming();
    runtime->block_on(team::schedule_tick(orch, unix_ms()));
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  runtime->shutdown();
}
BENCHMARK(BM_ScheduleTickAfterEdits)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The due test of every schedule: parse, current slot, next run.
void BM_ScheduleDueChecks(benchmark::State& state) {
  Bed bed(1, 10'000, false);
  const auto schedules = bed.store->list_all_schedules();
  for (auto _ : state) {
    const std::int64_t now = unix_ms();
    std::size_t due = 0;
    for (const auto& s : schedules) {
      const auto parsed = team::parse_schedule(s.schedule_expr, s.timezone);
      due += team::current_slot(parsed, s.created_at_ms, now).has_value();
      benchmark::DoNotOptimize(team::next_run_after(parsed, s.created_at_ms, now));
    }
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ScheduleDueChecks)->Unit(benchmark::kMillisecond);

}  // namespace
