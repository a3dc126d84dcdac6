// Black box: the usage dashboard after real turns. A turn against a scripted OpenAI-compatible
// service is recorded off the turn's path, the Connect usage methods answer its figures (with
// the skill its tool call read, a media generation found in the task folders and a team's
// automation), and a restart on the same data directory counts everything once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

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
  }
  EXPECT_TRUE(fs::exists(data_dir / "cache" / "analytics.db"));

  // Start-up rescans nothing already counted: the same one request after the restart.
  Daemon again(dir, data_dir);
  ASSERT_NE(again.port, 0) << again.process.err();
  const json overview = overview_with(again.port, 2);
  EXPECT_EQ(overview.value("requestCount", 0), 2) << overview.dump();
  EXPECT_EQ(overview.value("inputTokens", 0), 9);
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
