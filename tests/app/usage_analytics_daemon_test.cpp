// Black box: the usage dashboard after real turns. A turn against a scripted OpenAI-compatible
// service is recorded off the turn's path, the Connect usage methods answer its figures (with
// the skill its tool call read, a media generation found in the task folders and a team's
// automation), and a restart on the same data directory counts everything once. Old calls stay
// counted, a window past the sample is priced from the grouped totals, a session stored before
// the analytics database shows its prompt composition, and an unreadable database still leaves
// the hourly chart filled from the scanned sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/team_db/team_db.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "usage-analytics-token";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json host_call(std::uint16_t port, const std::string& method, const json& body) {
  const auto answer = test::post_json(port, kToken, "/velquine.v1.HostService/" + method, body);
  EXPECT_EQ(answer.status, 200u) << method << ": " << answer.body;
  return json::parse(answer.body, nullptr, false);
}

json window() { return json{{"fromUnixMs", now_ms() - 3'600'000}, {"toUnixMs", now_ms() + 3'600'000}}; }

// The overview once it counts `requests` requests (recording is asynchronous).
json overview_with(std::uint16_t port, std::uint64_t requests) {
  json overview;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    overview = host_call(port, "GetUsageOverview", window());
    if (overview.value("requestCount", std::uint64_t{0}) >= requests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return overview;
}

json row_where(const json& rows, const char* key, const std::string& value) {
  for (const auto& row : rows)
    if (row.value(key, "") == value) return row;
  return json::object();
}

struct Daemon {
  explicit Daemon(const test::ScratchDir& dir, const fs::path& data_dir)
      : process({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                 {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                 dir.path()}),
        port(test::wait_ready_port(process)) {}
  ~Daemon() {
    process.send_signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0) << process.err();
  }
  test::DaemonProcess process;
  std::uint16_t port;
};

TEST(UsageAnalyticsDaemon, TurnFiguresReachTheDashboardAndSurviveARestart) {
  test::FakeOpenAiServer service;
  service.push_answer(
      test::FakeChatAnswer::calling({{"call_1", "_velquine_core_file_list", {"{\"path\":\"./skills/pdf-tools\"}"}}}));
  test::FakeChatAnswer done = test::FakeChatAnswer::streamed_text({"listed"});
  done.usage = test::FakeUsage{9, 2, std::nullopt};
  service.push_answer(done);

  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  // A finished image generation, and a team with a connector, a paused schedule and traffic.
  test::write_text(data_dir / "tasks" / "task_img" / "task.json",
                   json{{"taskId", "task_img"}, {"executorId", "media"}, {"toolId", "@velquine.core:image.generate"},
                        {"status", "completed"}, {"startedAtUnixMs", now_ms() - 3000}, {"finishedAtUnixMs", now_ms()},
                        {"result", {{"value", {{"providerInstanceId", "img-provider"}, {"modelId", "img-model"}}}}}}
                       .dump());
  team_db::open_team_automation_db((data_dir / "teams" / "team_bb" / "team.db").string())->exec(R"sql(
    INSERT INTO team_connectors VALUES ('con_1', 'team_bb', 'p', NULL, 'n', '[]', '{}', 0, 0, 1, 1);
    INSERT INTO team_schedules VALUES ('sch_1', 'team_bb', 'n', 'schedule:daily:09:00', 'UTC', 't', 0, NULL, 1, 1);
    INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind, summary, created_at_ms)
      VALUES ('e1', 'con_1', 'team_bb', 'inbound', 'm', 'user', 's', 1);
  )sql");
  {
    Daemon daemon(dir, data_dir);
    ASSERT_NE(daemon.port, 0) << daemon.process.err();
    const auto created = test::post_json(daemon.port, kToken, "/api/rpc/session/chat/create", json::object());
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    const auto sent = test::post_json(daemon.port, kToken, "/api/rpc/session/chat/send",
                                      json{{"sessionId", session_id}, {"content", "hi"}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    test::wait_for_assistant(daemon.port, kToken, session_id, "listed");

    const json overview = overview_with(daemon.port, 2);
    EXPECT_EQ(overview.value("requestCount", 0), 2) << overview.dump();  // the turn and the image
    EXPECT_EQ(overview.value("successCount", 0), 2);
    EXPECT_EQ(overview.value("inputTokens", 0), 9);
    EXPECT_EQ(overview.value("outputTokens", 0), 2);
    EXPECT_EQ(overview.value("toolCallTotal", 0), 2);  // the file listing and the generation task
    EXPECT_EQ(overview.value("activeModelCount", 0), 2);
    EXPECT_EQ(overview.value("skillCallTotal", 0), 1);
    EXPECT_EQ(overview.value("totalChannels", 0), 2);
    EXPECT_EQ(overview.value("channelMessageTotal", 0), 1);
    EXPECT_EQ(overview.value("storeStatus", ""), "ok");

    const json breakdown = host_call(daemon.port, "GetUsageBreakdown", window());
    ASSERT_EQ(breakdown.at("byModel").size(), 2u) << breakdown.dump();
    const json text_model = row_where(breakdown["byModel"], "modelId", "fake-model");
    EXPECT_EQ(text_model.value("tokenTotal", 0), 11);
    EXPECT_EQ(row_where(breakdown["byModel"], "modelId", "img-model").value("category", ""), "image");
    ASSERT_EQ(breakdown.at("recentCalls").size(), 2u);
    EXPECT_EQ(row_where(breakdown["byTool"], "toolName", "@velquine.core:file.list").value("callCount", 0), 1)
        << breakdown.dump();
    ASSERT_EQ(breakdown.at("bySkill").size(), 1u) << breakdown.dump();
    EXPECT_EQ(breakdown["bySkill"][0].value("skillId", ""), "@velquine.core:pdf-tools");
    ASSERT_EQ(breakdown.at("recentSkillCalls").size(), 1u);
    EXPECT_EQ(breakdown["recentSkillCalls"][0].value("triggerKind", ""), "规程读取/脚本");
    EXPECT_EQ(breakdown["recentSkillCalls"][0].value("sessionId", ""), session_id);
    EXPECT_EQ(breakdown.at("collaborationObservability").value("scheduleChannelCount", 0), 1);

    const json series = host_call(daemon.port, "GetUsageTimeSeries", window());
    ASSERT_EQ(series.at("points").size(), 1u) << series.dump();
    EXPECT_EQ(series["points"][0].value("requestCount", 0), 2);
    // A bound past the signed 64-bit range is no time: as an absent one, it gives no points.
    for (const char* past : {"9223372036854775808", "18446744073709551615"}) {
      json beyond = window();
      beyond["toUnixMs"] = json::parse(past);
      EXPECT_EQ(host_call(daemon.port, "GetUsageTimeSeries", beyond).at("points"), json::array()) << past;
    }
  }
  EXPECT_TRUE(fs::exists(data_dir / "cache" / "analytics.db"));

  // Start-up rescans nothing already counted: the same one request after the restart.
  Daemon again(dir, data_dir);
  ASSERT_NE(again.port, 0) << again.process.err();
  const json overview = overview_with(again.port, 2);
  EXPECT_EQ(overview.value("requestCount", 0), 2) << overview.dump();
  EXPECT_EQ(overview.value("inputTokens", 0), 9);
}

json window_around(std::int64_t at) { return json{{"fromUnixMs", at - 3'600'000}, {"toUnixMs", at + 3'600'000}}; }

// A call of two months ago, written into the analytics database before the first start; the
// database counts as filled, so the start does not refill it from the sessions.
TEST(UsageAnalyticsDaemon, OldCallsSurviveATurnAndARebuildOfTheTotals) {
  test::FakeOpenAiServer service;
  test::FakeChatAnswer answer = test::FakeChatAnswer::streamed_text({"fresh"});
  answer.usage = test::FakeUsage{9, 2, std::nullopt};
  service.push_answer(answer);
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const std::int64_t old_at = now_ms() - 60LL * 24 * 3'600'000;
  {
    analytics::AnalyticsCallRecord old;
    old.id = "old-call";
    old.timestamp_unix_ms = old_at;
    old.provider_name = "p";
    old.model_id = "m";
    old.category = "text";
    old.agent_id = "assistant";
    old.outcome = "success";
    old.input_tokens = 7;
    analytics::AnalyticsStore().bootstrap_analytics(data_dir, std::string(analytics::kDashboardBootstrapKey), {old}, {},
                                                    {});
    analytics::forget_analytics_path(data_dir);
    sqlite::invalidate_sqlite_path(analytics::analytics_db_path(data_dir).string());
  }
  {
    Daemon daemon(dir, data_dir);
    ASSERT_NE(daemon.port, 0) << daemon.process.err();
    const auto created = test::post_json(daemon.port, kToken, "/api/rpc/session/chat/create", json::object());
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    ASSERT_EQ(test::post_json(daemon.port, kToken, "/api/rpc/session/chat/send",
                              json{{"sessionId", session_id}, {"content", "hi"}})
                  .status,
              200u);
    test::wait_for_assistant(daemon.port, kToken, session_id, "fresh");
    EXPECT_EQ(overview_with(daemon.port, 1).value("requestCount", 0), 1);  // the turn is recorded
  }
  // Without its rebuild marker the next start recomputes the totals from the stored calls.
  sqlite::acquire_sqlite_pool_connection(analytics::analytics_db_path(data_dir).string(), false)
      ->exec("DELETE FROM analytics_meta WHERE key = 'bootstrapped_v6'");
  sqlite::invalidate_sqlite_path(analytics::analytics_db_path(data_dir).string());

  Daemon again(dir, data_dir);
  ASSERT_NE(again.port, 0) << again.process.err();
  const json old_window = host_call(again.port, "GetUsageOverview", window_around(old_at));
  EXPECT_EQ(old_window.value("requestCount", 0), 1) << old_window.dump();
  EXPECT_EQ(old_window.value("inputTokens", 0), 7);
  const json breakdown = host_call(again.port, "GetUsageBreakdown", window_around(old_at));
  ASSERT_EQ(breakdown.at("recentCalls").size(), 1u) << breakdown.dump();
  EXPECT_EQ(breakdown["recentCalls"][0].value("id", ""), "old-call");
  EXPECT_EQ(host_call(again.port, "GetUsageOverview", window()).value("requestCount", 0), 1);
}

// A window holding more calls than the overview's sample (2000) is priced from the grouped
// totals; a row whose creation sum is unknown (one call lacked it) prices it as 0.
TEST(UsageAnalyticsDaemon, AGroupedRowPricesAnUnknownCacheCreationSumAsZero) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const std::int64_t at = now_ms() - 120'000;
  {
    std::vector<analytics::AnalyticsCallRecord> calls;
    for (int i = 0; i < 2001; ++i) {
      analytics::AnalyticsCallRecord c;
      c.id = "call-" + std::to_string(i);
      c.timestamp_unix_ms = at + i;
      c.provider_name = "anthropic";
      c.model_id = "claude-3-5-sonnet";  // built-in price: 3 per million input, 3.75 cache write
      c.category = "text";
      c.agent_id = "assistant";
      c.outcome = "success";
      c.input_tokens = 1000;
      c.cache = analytics::AnalyticsCacheUsage{1, 1000, 0, std::nullopt};
      if (i % 2 == 0) c.cache->creation_tokens = 500;
      calls.push_back(std::move(c));
    }
    analytics::AnalyticsStore().bootstrap_analytics(data_dir, std::string(analytics::kDashboardBootstrapKey), calls,
                                                    {}, {});
    analytics::forget_analytics_path(data_dir);
    sqlite::invalidate_sqlite_path(analytics::analytics_db_path(data_dir).string());
  }
  Daemon daemon(dir, data_dir);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  const json overview = host_call(daemon.port, "GetUsageOverview", window());
  ASSERT_EQ(overview.value("requestCount", 0), 2001) << overview.dump();
  EXPECT_NEAR(overview.value("estimatedCostUsd", 0.0), 2001 * 1000 * 3e-6, 1e-9) << overview.dump();
}

// An agent renamed within an hour: its row takes the largest name of the window's minutes,
// whether or not the window holds the whole hour, and the agents to filter by list both names.
TEST(UsageAnalyticsDaemon, AnAgentRenamedWithinAnHourShowsOneNamePerWindowAndBothToFilterBy) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const std::int64_t hour = (now_ms() / 3'600'000 - 2) * 3'600'000;
  {
    std::vector<analytics::AnalyticsCallRecord> calls;
    for (auto [id, minute, name] : {std::tuple{"zed", 5, "Zed"}, std::tuple{"al", 10, "Al"}}) {
      analytics::AnalyticsCallRecord c;
      c.id = id;
      c.timestamp_unix_ms = hour + minute * 60'000;
      c.provider_name = "p";
      c.model_id = "m";
      c.category = "text";
      c.agent_id = "agt_r";
      c.agent_name = name;
      c.outcome = "success";
      calls.push_back(std::move(c));
    }
    // Filled, and its totals rebuilt once, before the calls are recorded: the totals hold what
    // the recording wrote.
    analytics::AnalyticsStore store;
    store.bootstrap_analytics(data_dir, std::string(analytics::kDashboardBootstrapKey), {}, {}, {});
    analytics::forget_analytics_path(data_dir);
    sqlite::invalidate_sqlite_path(analytics::analytics_db_path(data_dir).string());
    ASSERT_EQ(store.record_analytics_calls(data_dir, calls), 0u);
    analytics::forget_analytics_path(data_dir);
    sqlite::invalidate_sqlite_path(analytics::analytics_db_path(data_dir).string());
  }
  Daemon daemon(dir, data_dir);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  for (const json& window : {json{{"fromUnixMs", hour - 3'600'000}, {"toUnixMs", hour + 7'200'000}},
                             json{{"fromUnixMs", hour + 60'000}, {"toUnixMs", hour + 1'800'000}}}) {
    const json breakdown = host_call(daemon.port, "GetUsageBreakdown", window);
    ASSERT_EQ(breakdown.at("byAgent").size(), 1u) << breakdown.dump();
    EXPECT_EQ(breakdown["byAgent"][0].value("agentName", ""), "Zed") << window.dump();
    EXPECT_EQ(breakdown.at("availableAgents"), json::parse(R"([{"id":"agt_r","name":"Al"},{"id":"agt_r","name":"Zed"}])"));
  }
}

// One completed turn stored before the analytics database existed, whose answer reports no
// token figures, and one committed compaction.
void write_legacy_session(const fs::path& data_dir, std::int64_t at) {
  const std::string path = session::agent_session_db_path(data_dir.string(), "agt_old");
  {
    auto db = session::open_session_db_connection(path);
    db->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) "
                "VALUES ('ses_old', 't', ?1, ?1)",
                at - 1000);
    db->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms, completed_at_unix_ms) "
                "VALUES ('turn_old', 'ses_old', 'completed', ?1, ?2)",
                at - 900, at);
    db->execute("INSERT INTO messages (id, session_id, turn_id, role, content, created_at_unix_ms) "
                "VALUES ('msg_q', 'ses_old', 'turn_old', 'user', ?1, ?2)",
                std::string(94, 'q'), at - 900);
    db->execute("INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms) "
                "VALUES ('msg_a', 'ses_old', 'turn_old', 'assistant', 'the stored answer', ?1, ?2)",
                json{{"providerName", "legacy-p"}, {"modelId", "legacy-m"}}.dump(), at);
    db->execute("INSERT INTO session_compactions (id, session_id, trigger_kind, strategy_used, before_tokens, "
                "after_tokens, evicted_count, pinned_count, shaken_count, duration_ms, created_at_unix_ms) "
                "VALUES ('cmp_old', 'ses_old', 'manual', 'soft', 9000, 4000, 3, 0, 0, 12, ?1)",
                at);
  }
  sqlite::invalidate_sqlite_path(path);
}

TEST(UsageAnalyticsDaemon, StoredSessionsShowTheirCompositionAndCompactions) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const std::int64_t at = now_ms() - 60'000;
  write_legacy_session(data_dir, at);
  Daemon daemon(dir, data_dir);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  const json overview = overview_with(daemon.port, 1);
  ASSERT_EQ(overview.value("requestCount", 0), 1) << overview.dump();
  const json breakdown = host_call(daemon.port, "GetUsageBreakdown", window());
  for (const json& composition : {overview.at("contextComposition"), breakdown.at("contextComposition")}) {
    EXPECT_EQ(composition.value("systemTokens", 0), 480) << composition.dump();
    EXPECT_EQ(composition.value("currentUserTokens", 0), 31);  // 94 characters
  }
  // Without a window the breakdown is empty but still counts every compaction.
  const json open = host_call(daemon.port, "GetUsageBreakdown", json::object());
  EXPECT_TRUE(open.at("byModel").empty());
  EXPECT_EQ(open.at("compactionStats").value("totalCompactions", 0), 1) << open.dump();
}

// A file that is no database where the analytics database belongs: the hourly series still
// answers, from the calls scanned from the sessions.
TEST(UsageAnalyticsDaemon, AnUnreadableDatabaseStillGivesTheHourlySeries) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const std::int64_t at = now_ms() - 60'000;
  write_legacy_session(data_dir, at);
  test::write_text(data_dir / "cache" / "analytics.db", std::string(4096, 'x'));
  Daemon daemon(dir, data_dir);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  const json series = host_call(daemon.port, "GetUsageTimeSeries", window());
  ASSERT_EQ(series.at("points").size(), 1u) << series.dump();
  EXPECT_EQ(series["points"][0].value("hourUnixMs", std::int64_t{0}), at / 3'600'000 * 3'600'000);
  EXPECT_EQ(series["points"][0].value("requestCount", 0), 1);
  EXPECT_EQ(series["points"][0].value("inputTokens", 0), 31);
  EXPECT_EQ(series.value("storeStatus", ""), "ok");
  // The overview of the same window answers from the same scan.
  EXPECT_EQ(host_call(daemon.port, "GetUsageOverview", window()).value("requestCount", 0), 1);
}

// The start-up warm-up stores no dashboard answer, and the proposal files are read again when
// they change: the first overview without a window counts a proposal written after the start.
// Two files' proposals without an id stay two entries; two task folders holding one task id
// (a copied folder) are two executions.
TEST(UsageAnalyticsDaemon, TheFirstOverviewCountsProposalsWrittenAfterTheStart) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  for (const char* folder : {"task_a", "task_a_copy"})
    test::write_text(data_dir / "tasks" / folder / "task.json",
                     json{{"taskId", "task_a"}, {"spaceId", ""}, {"toolId", "@velquine.core:shell.run"},
                          {"executorId", "shell"}, {"status", "completed"}, {"input", nullptr},
                          {"createdAtUnixMs", 1}, {"updatedAtUnixMs", 1}, {"deadlineUnixMs", 0},
                          {"nextPollUnixMs", 0}, {"executionMode", "sync"}}
                         .dump());
  const fs::path core = data_dir / "core" / "capability_proposals.json";
  test::write_text(core, json::array({{{"title", "one"}}}).dump());
  test::write_text(data_dir / "agents" / "a" / "workspace" / "memory" / "capability_proposals.json",
                   json::array({{{"title", "two"}}}).dump());
  Daemon daemon(dir, data_dir);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  // The warm-up fills the analytics database first; give it the time to run to its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(analytics::analytics_db_path(data_dir)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  test::write_text(core, json::array({{{"title", "one"}}, {{"title", "three"}}}).dump());
  const json overview = host_call(daemon.port, "GetUsageOverview", json::object());
  EXPECT_EQ(overview.value("feedbackTotal", 0), 3) << overview.dump();
  EXPECT_EQ(overview.value("totalExecutions", 0), 2);
  const json breakdown = host_call(daemon.port, "GetUsageBreakdown", window());
  std::set<std::string> ids;
  for (const auto& f : breakdown.at("feedbacks")) ids.insert(f.value("feedbackId", ""));
  EXPECT_EQ(ids, (std::set<std::string>{"legacy-0", "legacy-1", "legacy-0-1"})) << breakdown.dump();
}

// Without an end to the window the answers are the empty ones, never an error.
TEST(UsageAnalyticsDaemon, OpenWindowAnswersEmptyFigures) {
  test::ScratchDir dir;
  Daemon daemon(dir, dir.path() / "data");
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  const json overview = host_call(daemon.port, "GetUsageOverview", json::object());
  EXPECT_EQ(overview.value("requestCount", 1), 0);
  EXPECT_TRUE(overview.at("successRate").is_null());
  EXPECT_EQ(overview.value("priceCoverage", 0.0), 1.0);
  const json breakdown = host_call(daemon.port, "GetUsageBreakdown", json::object());
  EXPECT_TRUE(breakdown.at("byModel").empty());
  EXPECT_TRUE(breakdown.at("composition").at("cacheReadTokens").is_null());
}

}  // namespace
}  // namespace vq::app
