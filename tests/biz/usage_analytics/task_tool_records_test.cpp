// Tool-call records of background tasks: which task records count, their times, errors and
// token estimates, and the synchronisation that writes them into the analytics database.
#include "biz/usage_analytics/task_tool_records.hpp"

#include "biz/usage_analytics/compaction_stats.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "biz/usage_analytics/snapshot.hpp"
#include "common/util/time.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace vq::analytics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json task(json overrides) {
  json t{{"taskId", "task_1"},
         {"toolId", "@velquine.core:video.generate"},
         {"status", "completed"},
         {"startedAtUnixMs", 1000},
         {"finishedAtUnixMs", 1000},
         {"input", {{"prompt", "a cat"}}},
         {"origin", {{"id", "ses-1"}, {"context", {{"agentId", " agt_a "}}}}}};
  t.update(overrides);
  return t;
}

TEST(TaskToolRecords, WhichTasksCountAndHow) {
  UsageAnalyticsCatalog catalog;
  catalog.agents["agt_a"] = CatalogAgent{"Alice", std::nullopt, {}};

  const auto r = build_task_tool_record(task(json::object()), catalog);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "task_1");
  EXPECT_EQ(r->agent_id, "agt_a");
  EXPECT_EQ(r->agent_name, "Alice");
  EXPECT_EQ(r->session_id, "ses-1");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->duration_ms, 800);  // no time passed: the default duration
  EXPECT_EQ(r->timestamp_unix_ms, 1000);
  EXPECT_EQ(r->evidence, R"({"prompt":"a cat"})");
  EXPECT_EQ(r->schema_tokens, 96u);
  EXPECT_EQ(r->context_tokens, *r->argument_tokens + *r->result_tokens + 96);

  struct Case {
    const char* name;
    json overrides;
    bool counted;
    std::int64_t duration;
    std::string error;
  };
  const Case cases[] = {
      {"deadline cuts the duration",
       {{"createdAtUnixMs", 0}, {"startedAtUnixMs", 0}, {"deadlineUnixMs", 600000}, {"finishedAtUnixMs", 900000}},
       true,
       600000,
       ""},
      {"deadline cut at thirty minutes",
       {{"createdAtUnixMs", 0}, {"startedAtUnixMs", 0}, {"deadlineUnixMs", 3600000}, {"finishedAtUnixMs", 4000000}},
       true,
       1800000,
       ""},
      {"failed without an error text", {{"status", "failed"}}, true, 800, "failed"},
      {"unknown outcome", {{"status", "unknown"}}, true, 800, "unknown"},
      {"error object inside the result",
       {{"result", {{"value", {{"error", {{"message", "quota"}}}}}}}},
       true,
       800,
       "quota"},
      {"error code", {{"status", "failed"}, {"error", {{"code", "E_X"}, {"message", " "}}}}, true, 800, "E_X"},
      {"synchronous", {{"executionMode", "sync"}}, false, 0, ""},
      {"live shell", {{"executorId", "shell.live"}}, false, 0, ""},
      {"still running", {{"status", "running"}}, false, 0, ""},
      {"no tool", {{"toolId", ""}}, false, 0, ""},
      {"probe", {{"taskId", "probe-1"}}, false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = build_task_tool_record(task(c.overrides), catalog);
    ASSERT_EQ(got.has_value(), c.counted) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->duration_ms, c.duration) << c.name;
    EXPECT_EQ(got->error, c.error) << c.name;
  }
  // Without an agent in its origin the task counts for the assistant.
  json anonymous = task(json::object());
  anonymous.erase("origin");
  EXPECT_EQ(build_task_tool_record(anonymous, catalog)->agent_name, "专属助理");
  // A team session's task counts for the agent bound to that session.
  anonymous["origin"] = {{"id", "ses_team"}};
  catalog.session_bindings["ses_team"] = "agt_a";
  EXPECT_EQ(build_task_tool_record(anonymous, catalog)->agent_name, "Alice");
}

TEST(MediaCallRecords, WhichMediaTasksCountAndTheirModel) {
  UsageAnalyticsCatalog catalog;
  catalog.default_text = {"cpa", "text-default"};
  struct Case {
    const char* name;
    json overrides;
    bool counted;
    std::string category = {}, provider = {}, model = {}, outcome = {}, id = {};
    std::int64_t duration = 0;
  };
  const Case cases[] = {
      {"names from the result",
       {{"result", {{"value", {{"providerInstanceId", "img-p"}, {"modelId", "img-m"}}}}}, {"finishedAtUnixMs", 4000}},
       true, "image", "img-p", "img-m", "success", "task_1", 3000},
      {"names from the input selection",
       {{"toolId", "video.generate"}, {"status", "failed"}, {"input", {{"model", "acme/vid-2"}}}},
       true, "video", "acme", "vid-2", "error", "task_1", 800},
      {"a group selection takes the default provider",
       {{"toolId", "x/music.generate"}, {"status", "unknown"}, {"input", {{"model", "group/fast"}}},
        {"checkpoint", {{"providerName", "ck-p"}}}},
       true, "music", "ck-p", "fast", "error", "task_1", 800},
      {"no names anywhere", {{"toolId", "audio.generate"}}, true, "audio", "cpa", "text-default", "success", "task_1", 800},
      {"no task id", {{"taskId", nullptr}}, true, "image", "cpa", "text-default", "success", "media", 800},
      {"still running", {{"status", "running"}}, false},
      {"not the media executor", {{"executorId", "shell"}}, false},
      {"an edit is no generation", {{"toolId", "@velquine.core:image.edit"}}, false},
      {"a probe", {{"input", {{"model", "probe-x/m"}}}}, false},
  };
  for (const auto& c : cases) {
    json t = task(json{{"executorId", "media"}, {"toolId", "@velquine.core:image.generate"}});
    t.update(c.overrides);
    if (t["taskId"].is_null()) t.erase("taskId");
    const auto r = build_media_call_record(t, catalog);
    ASSERT_EQ(r.has_value(), c.counted) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->category, c.category) << c.name;
    EXPECT_EQ(r->purpose, c.category) << c.name;
    EXPECT_EQ(std::make_pair(r->provider_name, r->model_id), std::make_pair(c.provider, c.model)) << c.name;
    EXPECT_EQ(r->outcome, c.outcome) << c.name;
    EXPECT_EQ(r->id, c.id) << c.name;
    EXPECT_EQ(r->duration_ms, c.duration) << c.name;
    EXPECT_EQ(r->agent_id, "agt_a") << c.name;
    EXPECT_EQ(r->input_tokens + r->output_tokens, 0u) << c.name;
  }
}

// Without an analytics database the dashboard reads the task folders (and session databases)
// directly.
TEST(DashboardFallback, AnswersFromTheTaskFoldersWithoutADatabase) {
  test::ScratchDir dir;
  const std::int64_t now = unix_ms();
  test::write_text(dir / "tasks" / "task_img" / "task.json",
                   task({{"taskId", "task_img"}, {"executorId", "media"}, {"toolId", "@velquine.core:image.generate"},
                         {"startedAtUnixMs", now - 2000}, {"finishedAtUnixMs", now}})
                       .dump());
  test::write_text(dir / "tasks" / "task_sh" / "task.json",
                   task({{"taskId", "task_sh"}, {"toolId", "@velquine.core:shell.run"}, {"status", "failed"},
                         {"input", {{"command", "cat /skills/pdf-tools/SKILL.md"}}}, {"startedAtUnixMs", now - 100},
                         {"finishedAtUnixMs", now}})
                       .dump());
  test::ScopedInstall no_store(install_analytics_store, nullptr);
  test::ScopedInstall compactions(install_compaction_record_source,
                                  [](std::size_t) { return std::vector<session::CompactionRecord>{}; });
  UsageDashboard dashboard(dir.path());
  provider::UsageQuery q;
  q.from_unix_ms = static_cast<std::uint64_t>(now - 60'000);
  q.to_unix_ms = static_cast<std::uint64_t>(now + 60'000);

  const json overview = dashboard.usage_overview(q);
  EXPECT_EQ(overview["requestCount"], 1) << overview.dump();
  EXPECT_EQ(overview["activeModelCount"], 1);
  EXPECT_EQ(overview["toolCallTotal"], 2);  // both tasks ran as background tools
  EXPECT_EQ(overview["toolAsyncTaskTotal"], 2);
  EXPECT_EQ(overview["toolAsyncTaskErrorCount"], 1);

  const json breakdown = dashboard.usage_breakdown(q);
  ASSERT_EQ(breakdown["byCategory"].size(), 1u) << breakdown.dump();
  EXPECT_EQ(breakdown["byCategory"][0]["category"], "image");
  EXPECT_EQ(breakdown["byAgent"][0]["agentName"], "agt_a");
  EXPECT_EQ(breakdown["recentCalls"].size(), 1u);
  EXPECT_EQ(breakdown["availableProviders"], json::array({"cpa"}));
  EXPECT_EQ(breakdown["byTool"].size(), 2u);

  // A window that holds no call answers zero figures from the same snapshot.
  q.agent = "agt_other";
  EXPECT_EQ(dashboard.usage_overview(q)["requestCount"], 0);
}

// A database whose first fill failed (its task table refuses writes here) still answers, and
// takes the task records from the task folders until it is filled.
TEST(DashboardFallback, AnUnfilledDatabaseTakesTheTaskRecordsFromTheFolders) {
  test::ScratchDir dir;
  const std::int64_t now = unix_ms();
  test::write_text(dir / "tasks" / "task_sh" / "task.json",
                   task({{"taskId", "task_sh"}, {"toolId", "@velquine.core:shell.run"}, {"status", "failed"},
                         {"startedAtUnixMs", now - 100}, {"finishedAtUnixMs", now}})
                       .dump());
  test::ScopedInstall store(install_analytics_store, std::make_shared<AnalyticsStore>());
  test::ScopedInstall compactions(install_compaction_record_source,
                                  [](std::size_t) { return std::vector<session::CompactionRecord>{}; });
  analytics_store_handle()->upgrade_analytics_schema(dir.path());
  sqlite::acquire_sqlite_pool_connection(analytics_db_path(dir.path()).string(), false)
      ->exec("CREATE TRIGGER refuse_task_tools BEFORE INSERT ON task_tool_records BEGIN SELECT RAISE(ABORT, 'refused'); "
             "END;");
  UsageDashboard dashboard(dir.path());
  provider::UsageQuery q;
  q.from_unix_ms = static_cast<std::uint64_t>(now - 60'000);
  q.to_unix_ms = static_cast<std::uint64_t>(now + 60'000);

  const json overview = dashboard.usage_overview(q);
  ASSERT_FALSE(analytics_store_handle()->has_analytics_marker(dir.path(), std::string(kDashboardBootstrapKey)));
  EXPECT_EQ(overview["toolCallTotal"], 1) << overview.dump();
  EXPECT_EQ(overview["toolAsyncTaskErrorCount"], 1);
  const json breakdown = dashboard.usage_breakdown(q);
  ASSERT_EQ(breakdown["byTool"].size(), 1u) << breakdown.dump();
  EXPECT_EQ(breakdown["recentToolCalls"].size(), 1u);

  wait_task_tool_sync_idle();
  forget_analytics_path(dir.path());
  sqlite::invalidate_sqlite_path(analytics_db_path(dir.path()).string());
}

AnalyticsToolCallRecord tool_record(std::string id, std::string tool, std::string session, std::int64_t at,
                                    std::string evidence = {}) {
  AnalyticsToolCallRecord r;
  r.id = std::move(id);
  r.tool_name = std::move(tool);
  r.session_id = std::move(session);
  r.timestamp_unix_ms = at;
  r.evidence = std::move(evidence);
  r.success = true;
  r.counted = true;
  return r;
}

// A tool call that started a background task counts once, as the task (with its outcome).
TEST(TaskToolRecords, ToolCallsClaimTheTasksTheyStarted) {
  const std::string image = "@velquine.core:image.generate";
  AnalyticsCallRecord c1;
  c1.tools = {
      tool_record("call-a", "@velquine.core:shell.run", "s1", 10, R"({"taskId":"t1","cmd":"make"})"),
      tool_record("call-b", "@velquine.core:shell.run", "s1", 20, R"({"result":{"execId":"t2"}})"),
      tool_record("call-c", "@velquine.core:task.status", "s1", 30, R"({"taskId":"t1"})"),  // t1 already claimed
      tool_record("call-d", image, "s1", 100),
      tool_record("call-e", image, "s1", 300),
      tool_record("call-f", image, "s2", 300),  // no task of its session
  };
  c1.tools.push_back(tool_record("call-g", "x", "s1", 40));
  c1.tools.back().counted = false;  // never settled: not a tool call of the window
  AnalyticsCallRecord c2;
  c2.tools = {tool_record("call-h", image, "s1", 500, R"({"prompt":"taskId is mentioned"})")};

  auto task_row = [](std::string id, std::string tool, std::string session, std::int64_t at) {
    auto r = tool_record(std::move(id), std::move(tool), std::move(session), at);
    r.success = false;
    r.error = "task failed";
    return r;
  };
  const std::vector<AnalyticsToolCallRecord> tasks = {
      task_row("t1", "@velquine.core:shell.run", "s1", 15), task_row("t3", image, "s1", 290),
      task_row("t4", image, "s1", 120),  task_row("t5", image, "s1", 700),
      task_row("t6", image, "s1", 700),  task_row("t2", "@velquine.core:shell.run", "s1", 25),
      task_row("t7", "@velquine.core:shell.run", "s9", 1)};

  const auto out = collect_window_tool_calls({c1, c2}, tasks);
  std::vector<std::string> ids;
  for (const auto& r : out) ids.push_back(r.id);
  // call-d (100) takes the nearest image task t4 (120), call-e (300) then t3 (290); call-h's
  // evidence names no task, so it takes the nearer of t5/t6 at equal distance: the first listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "call-c", "t4", "t3", "call-f", "t5", "t6", "t7"}));
  EXPECT_FALSE(out[0].success);
  EXPECT_EQ(out[0].error, "task failed");
  EXPECT_TRUE(out[2].success);
}

TEST(TaskToolRecords, TheTasksFolderIsSynchronisedIntoTheDatabase) {
  test::ScratchDir dir;
  test::ScopedInstall store(install_analytics_store, std::make_shared<AnalyticsStore>());
  const std::int64_t now = unix_ms();
  test::write_text(dir / "tasks" / "task_a" / "task.json",
                   task({{"taskId", "task_a"}, {"startedAtUnixMs", now - 5000}, {"finishedAtUnixMs", now}}).dump());
  test::write_text(dir / "tasks" / "task_b" / "task.json", "{not json");

  sync_task_tool_records(dir.path());
  wait_task_tool_sync_idle();
  auto activity = analytics_store_handle()->load_all_recent_activity(dir.path());
  ASSERT_TRUE(activity);
  ASSERT_EQ(activity->task_tools.size(), 1u);
  EXPECT_EQ(activity->task_tools[0].id, "task_a");
  EXPECT_EQ(activity->task_tools[0].duration_ms, 5000);
  EXPECT_TRUE(activity->calls.empty());

  // A media generation that ended later is counted as a call by the next synchronisation, once.
  const std::string media = task({{"taskId", "task_m"}, {"executorId", "media"}, {"startedAtUnixMs", now - 10},
                                  {"finishedAtUnixMs", now}})
                                .dump();
  test::write_text(dir / "tasks" / "task_m" / "task.json", media);
  sync_task_tool_records(dir.path());
  wait_task_tool_sync_idle();
  fs::create_directories(dir / "tasks" / "task_other");  // the folder moves: synchronised again
  sync_task_tool_records(dir.path());
  wait_task_tool_sync_idle();
  activity = analytics_store_handle()->load_all_recent_activity(dir.path());
  ASSERT_EQ(activity->calls.size(), 1u);
  EXPECT_EQ(activity->calls[0].category, "video");
  AnalyticsQueryFilter all;
  all.to_ms = now + 60'000;
  const auto totals = analytics_store_handle()->usage_totals(dir.path(), all);
  ASSERT_TRUE(totals && totals->size() == 1u);
  EXPECT_EQ(totals->front().request_count, 1u);

  // A task rewritten in place (the folder itself unchanged) is noticed: it failed after all.
  const auto folder_time = fs::last_write_time(dir / "tasks");
  test::write_text(dir / "tasks" / "task_a" / "task.json",
                   task({{"taskId", "task_a"}, {"status", "failed"}, {"error", "boom"},
                         {"startedAtUnixMs", now - 5000}, {"finishedAtUnixMs", now}})
                       .dump());
  fs::last_write_time(dir / "tasks", folder_time);
  sync_task_tool_records(dir.path());
  wait_task_tool_sync_idle();
  activity = analytics_store_handle()->load_all_recent_activity(dir.path());
  const auto a = std::find_if(activity->task_tools.begin(), activity->task_tools.end(),
                              [](const auto& t) { return t.id == "task_a"; });
  ASSERT_NE(a, activity->task_tools.end());
  EXPECT_FALSE(a->success);
  EXPECT_EQ(a->error, "boom");

  forget_analytics_path(dir.path());
  sqlite::invalidate_sqlite_path(analytics_db_path(dir.path()).string());
}

// The task folders are read as the task store reads them: a record past 64 MiB (here a real
// one padded with blanks, so that it would count if it were read), a record that is a link and a
// task folder that is a link count for nothing; the record beside them counts.
TEST(TaskToolRecords, RecordsAreReadAsTheTaskStoreReadsThem) {
  test::ScratchDir dir;
  UsageAnalyticsCatalog catalog;
  const auto put = [&](const fs::path& file, const std::string& id) {
    test::write_text(file, task({{"taskId", id}}).dump());
  };
  put(dir / "tasks" / "task_ok" / "task.json", "task_ok");
  {
    fs::create_directories(dir / "tasks" / "task_big");
    std::ofstream big(dir / "tasks" / "task_big" / "task.json", std::ios::binary);
    big << task({{"taskId", "task_big"}}).dump();
    const std::string blanks(std::size_t{1} << 20, ' ');
    for (int n = 0; n < 64; ++n) big.write(blanks.data(), static_cast<std::streamsize>(blanks.size()));
  }
  put(dir / "elsewhere" / "folder" / "task.json", "task_folder_link");
  fs::create_directory_symlink(dir / "elsewhere" / "folder", dir / "tasks" / "task_folder_link");
  put(dir / "elsewhere" / "record.json", "task_record_link");
  fs::create_directories(dir / "tasks" / "task_record_link");
  fs::create_symlink(dir / "elsewhere" / "record.json", dir / "tasks" / "task_record_link" / "task.json");

  std::vector<std::string> ids;
  for (const auto& r : collect_task_tool_records(dir.path(), catalog)) ids.push_back(r.id);
  EXPECT_EQ(ids, std::vector<std::string>{"task_ok"});
}

}  // namespace
}  // namespace vq::analytics
