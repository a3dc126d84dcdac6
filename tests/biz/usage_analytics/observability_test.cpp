// The dashboard's observability panels: counts from task records and team folders, and the
// cache that serves a copy while one background refresh brings it up to date.
#include "biz/usage_analytics/observability.hpp"

#include "infra/analytics_store/analytics_store.hpp"
#include "infra/task_records/task_records.hpp"
#include "infra/task_records/task_store.hpp"
#include "infra/team_db/team_db.hpp"
#include "infra/team_db/team_session_index.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace vq::analytics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A task record with an output preview of `bytes` bytes, its task.json dated `age` ago.
void write_task(const fs::path& d, const std::string& id, const std::string& mode, std::uint64_t bytes, bool truncated,
                std::chrono::seconds age = std::chrono::seconds(0)) {
  const fs::path file = d / "tasks" / id / "task.json";
  test::write_text(file,
                   json{{"taskId", id},
                        {"spaceId", ""},
                        {"toolId", "@velquine.core:shell.run"},
                        {"executorId", "shell"},
                        {"status", "completed"},
                        {"input", nullptr},
                        {"createdAtUnixMs", 1},
                        {"updatedAtUnixMs", 1},
                        {"deadlineUnixMs", 0},
                        {"nextPollUnixMs", 0},
                        {"executionMode", mode},
                        {"output", {{"text", "x"}, {"truncated", truncated}, {"lineCount", 1}, {"byteCount", bytes}}}}
                       .dump());
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(Observability, AnEmptyDataDirectoryGivesZeroPanels) {
  test::ScratchDir dir;
  const ObservabilityObjects o = compute_observability(dir.path());
  EXPECT_EQ(o.memory.at("totalMemories"), 0);
  EXPECT_EQ(o.memory.at("recallCoverageRate"), 0.0);
  EXPECT_EQ(o.execution, (json{{"totalExecutions", 0},
                               {"syncCount", 0},
                               {"asyncCount", 0},
                               {"interactiveCount", 0},
                               {"truncatedCount", 0},
                               {"truncationRate", 0.0},
                               {"totalBytes", 0},
                               {"savedContextBytes", 0}}));
  EXPECT_TRUE(o.execution.at("truncationRate").is_number_float());
  EXPECT_EQ(o.collaboration.at("totalTeams"), 0);
  EXPECT_EQ(o.collaboration.at("routerSessionCount"), 0);
  EXPECT_EQ(o.collaboration.at("planCompletionRate"), 0.0);
}

TEST(Observability, ExecutionsCountModesPreviewsAndTheSavedContext) {
  test::ScratchDir dir;
  write_task(dir.path(), "t_cut_5000", "sync", 5000, true);
  write_task(dir.path(), "t_cut_4000", "async", 4000, true);
  write_task(dir.path(), "t_whole_9000", "interactive", 9000, false);
  test::write_text(dir / "tasks" / "t_broken" / "task.json", "{not json");
  fs::create_directories(dir / "tasks" / "t_no_record");
  const json e = compute_observability(dir.path()).execution;
  EXPECT_EQ(e.at("totalExecutions"), 3);
  EXPECT_EQ(e.at("syncCount"), 1);
  EXPECT_EQ(e.at("asyncCount"), 1);
  EXPECT_EQ(e.at("interactiveCount"), 1);
  EXPECT_EQ(e.at("truncatedCount"), 2);
  EXPECT_DOUBLE_EQ(e.at("truncationRate").get<double>(), 2.0 / 3.0);
  EXPECT_EQ(e.at("totalBytes"), 18000);
  EXPECT_EQ(e.at("savedContextBytes"), 904);

  // The summaries live in the process-wide statistics index, and a record the task store
  // rewrites is brought up to date there without the files being read again.
  auto& registry = tasks::task_stats_registry();
  const std::string key = fs::canonical(dir / "tasks").string();
  {
    std::lock_guard lock(registry.mutex);
    ASSERT_TRUE(registry.folders.contains(key));
    ASSERT_TRUE(registry.folders[key].snapshot);
    EXPECT_EQ(registry.folders[key].snapshot->size(), 3u);
    EXPECT_TRUE(registry.folders[key].signature.has_value());
  }
  tasks::TaskStore(dir.path()).update("t_whole_9000", [](tasks::TaskRecord& r) {
    r.execution_mode = tasks::ExecutionMode::sync;
    r.output->byte_count = 10;
  });
  {
    std::lock_guard lock(registry.mutex);
    EXPECT_EQ(registry.folders[key].snapshot->at("t_whole_9000").preview_bytes, 10u);
  }
  const json updated = compute_observability(dir.path()).execution;
  EXPECT_EQ(updated.at("totalBytes"), 9010);
  EXPECT_EQ(updated.at("syncCount"), 2);
  std::lock_guard lock(registry.mutex);
  registry.folders.erase(key);
}

TEST(Observability, OnlyTheNewestTaskRecordsAreCounted) {
  test::ScratchDir dir;
  // 800 recent asynchronous tasks and 5 older synchronous ones beyond the limit.
  for (int i = 0; i < 800; ++i) write_task(dir.path(), "t_new_" + std::to_string(i), "async", 1, false);
  for (int i = 0; i < 5; ++i)
    write_task(dir.path(), "t_old_" + std::to_string(i), "sync", 1, false, std::chrono::hours(1));
  const json e = compute_observability(dir.path()).execution;
  EXPECT_EQ(e.at("totalExecutions"), 800);
  EXPECT_EQ(e.at("syncCount"), 0);
}

// When the tasks folder changed, only the records whose task.json changed time or length are read
// again: one rewritten in place with the same time and length keeps its last summary.
TEST(Observability, AChangedTasksFolderRereadsOnlyChangedRecords) {
  test::ScratchDir dir;
  write_task(dir.path(), "t_kept", "sync", 100, false, std::chrono::hours(1));
  EXPECT_EQ(compute_observability(dir.path()).execution.at("syncCount"), 1);
  const fs::path kept = dir / "tasks" / "t_kept" / "task.json";
  const auto time = fs::last_write_time(kept);
  test::write_text(kept, std::string(fs::file_size(kept), ' '));  // unreadable if it were read again
  fs::last_write_time(kept, time);
  write_task(dir.path(), "t_new", "async", 1, false);  // the folder's stamp changes
  const json e = compute_observability(dir.path()).execution;
  EXPECT_EQ(e.at("totalExecutions"), 2);
  EXPECT_EQ(e.at("syncCount"), 1);
  EXPECT_EQ(e.at("asyncCount"), 1);
  auto& registry = tasks::task_stats_registry();
  std::lock_guard lock(registry.mutex);
  registry.folders.erase(fs::canonical(dir / "tasks").string());
}

// A copied task folder holds the task id of its original; each folder is one execution.
TEST(Observability, EachTaskFolderCountsOnceWhateverItsTaskId) {
  test::ScratchDir dir;
  write_task(dir.path(), "t_orig", "sync", 1, false);
  fs::copy(dir / "tasks" / "t_orig", dir / "tasks" / "t_copy", fs::copy_options::recursive);
  const json e = compute_observability(dir.path()).execution;
  EXPECT_EQ(e.at("totalExecutions"), 2);
  EXPECT_EQ(e.at("syncCount"), 2);
}

TEST(Observability, TeamsCountRouterAndWorkerSessions) {
  test::ScratchDir dir;
  team_db::SqliteTeamSessionIndex sessions(dir.path());
  auto row = [](std::string team, std::string session, std::string role) {
    team_db::TeamSessionRow r;
    r.team_id = std::move(team);
    r.session_id = std::move(session);
    r.agent_id = "agt_a";
    r.role = std::move(role);
    return r;
  };
  fs::create_directories(dir / "teams" / "team_lead");
  for (const auto& r :
       {row("team_lead", "s1", "main"), row("team_lead", "s2", "main"), row("team_lead", "s3", "topic")})
    sessions.upsert(r);
  test::write_text(dir / "teams" / "team_quiet" / "team.json", "{}");
  sessions.upsert(row("team_quiet", "s4", "reflection"));
  test::write_text(dir / "teams" / "not-a-team-id" / "team.json", "{}");
  fs::create_directories(dir / "teams" / "team_empty");
  test::write_text(dir / "teams" / "stray-file", "x");

  auto db = team_db::open_team_automation_db((dir / "teams" / "team_lead" / "team.db").string());
  db->exec(R"sql(
    INSERT INTO team_connectors VALUES ('con_1', 'team_lead', 'p', NULL, 'n', '[]', '{}', 0, 1, 1, 1);
    INSERT INTO team_schedules VALUES ('sch_1', 'team_lead', 'n', 'e', 'UTC', 't', 1, NULL, 1, 1);
    INSERT INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status, started_at_ms)
      VALUES ('run_1', 'sch_1', 'team_lead', 'k', 'manual', 'succeeded', 1);
    INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind, summary, created_at_ms)
      VALUES ('e1', 'con_1', 'team_lead', 'inbound', 'm', 'user', 's', 1),
             ('e2', 'con_1', 'team_lead', 'outbound', 'm', 'agent', 's', 1),
             ('e3', 'con_1', 'team_lead', 'action', 'm', 'agent', 's', 1);
  )sql");

  // The team databases are read through the analytics store; without one only folders count.
  test::ScopedInstall no_store(install_analytics_store, nullptr);
  EXPECT_EQ(compute_observability(dir.path()).collaboration.at("routerSessionCount"), 0 + 1 + 1);
  json c;
  {
    test::ScopedInstall store(install_analytics_store, std::make_shared<AnalyticsStore>());
    c = compute_observability(dir.path()).collaboration;
  }
  EXPECT_EQ(c.at("totalTeams"), 4);
  EXPECT_EQ(c.at("routerSessionCount"), 2 + 1 + 1);  // two mains; a team.json each for the other two
  EXPECT_EQ(c.at("workerSessionCount"), 1);
  EXPECT_EQ(c.at("totalChannels"), 2);  // one connector, one schedule
  EXPECT_EQ(c.at("scheduleChannelCount"), 1);
  EXPECT_EQ(c.at("channelMessageTotal"), 2);  // the action is no message
  EXPECT_EQ(c.at("scheduleRunCount"), 1);
}

TEST(ObservabilityCache, ServesACopyAndRefreshesInTheBackground) {
  test::ScratchDir dir;
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  ObservabilityCache cache(dir.path(),
                           [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*now)); });

  EXPECT_EQ(cache.get().execution.at("totalExecutions"), 0);  // computed on the first read
  write_task(dir.path(), "t_1", "sync", 1, false);
  *now = 9;
  EXPECT_EQ(cache.get().execution.at("totalExecutions"), 0);  // fresh for nine seconds: no refresh
  EXPECT_EQ(cache.refreshes_started(), 0u);

  *now = 10;
  EXPECT_EQ(cache.get().execution.at("totalExecutions"), 0);  // the old copy, while one refresh starts
  cache.wait_idle();
  EXPECT_EQ(cache.refreshes_started(), 1u);
  EXPECT_EQ(cache.get().execution.at("totalExecutions"), 1);
  EXPECT_EQ(cache.refreshes_started(), 1u);

  // Marked stale (a call was recorded): one refresh although nothing changed on disk.
  cache.mark_stale();
  EXPECT_EQ(cache.get().execution.at("totalExecutions"), 1);
  cache.wait_idle();
  EXPECT_EQ(cache.refreshes_started(), 2u);
  cache.get();
  EXPECT_EQ(cache.refreshes_started(), 2u);
}

}  // namespace
}  // namespace vq::analytics
