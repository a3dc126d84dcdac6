// Black box: a finished task whose result is still to be delivered into a team member's session,
// after the member's team was deleted. The member's session keeps the member's agent as its
// project and its team in its metadata; the next daemon reads the team from there, so the
// delivery fails for good with the deleted-team text and no turn reaches the model.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/util/time.hpp"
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
constexpr const char* kDeletedTeamToken = "deleted-team-token";

test::DaemonProcess start_deleted_team_daemon(const fs::path& home, const fs::path& data_dir) {
  return test::DaemonProcess({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kDeletedTeamToken}, {"HOME", home.string()}},
                              home});
}

json deleted_team_body_of(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

TEST(DeletedTeamDeliveryDaemon, AMembersTaskResultFailsForGoodWithoutATurn) {
  test::ScratchDir dir;
  const fs::path home = fs::canonical(dir.path());
  const fs::path data_dir = home / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  for (const char* id : {"agt_lead", "agt_member"})
    test::write_text(data_dir / "agents" / id / "agent.json", json{{"id", id}, {"name", id}}.dump());

  std::string team_id;
  std::string session_id;
  {
    auto daemon = start_deleted_team_daemon(home, data_dir);
    const std::uint16_t port = test::wait_ready_port(daemon);
    ASSERT_NE(port, 0) << daemon.err();
    const auto post = [&](const std::string& path, const json& body) { return test::post_json(port, kDeletedTeamToken, path, body); };
    team_id = deleted_team_body_of(post("/api/v1/teams/create", {{"title", "gone soon"}})).value("id", "");
    ASSERT_FALSE(team_id.empty());
    const json lead = deleted_team_body_of(post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}));
    ASSERT_EQ(post("/api/v1/teams/member/lead", {{"teamId", team_id}, {"memberId", lead["id"]}}).status, 200u);
    const std::string member =
        deleted_team_body_of(post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_member"}})).value("id", "");
    session_id = deleted_team_body_of(post("/api/v1/teams/conversation", {{"teamId", team_id}, {"memberId", member}}))
                     .value("sessionId", "");
    ASSERT_FALSE(session_id.empty());
    const auto deleted = post("/api/v1/teams/delete", {{"teamId", team_id}});
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    daemon.send_signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0) << daemon.err();
  }
  ASSERT_FALSE(fs::exists(data_dir / "teams" / team_id));

  // What a task of the member's session left when its daemon stopped: its result, not yet
  // delivered.
  const fs::path workspace = data_dir / "agents" / "agt_member" / "workspace";
  fs::create_directories(workspace);
  const std::int64_t now = unix_ms();
  const std::string task_id = "task-" + std::to_string(now) + "-1";
  const json task{{"taskId", task_id},
                  {"spaceId", ""},
                  {"toolId", "@velquine.core:shell"},
                  {"executorId", "shell"},
                  {"executionMode", "async"},
                  {"status", "completed"},
                  {"input", {{"command", "true"}}},
                  {"origin",
                   {{"kind", "session"},
                    {"id", session_id},
                    {"context", {{"workspaceRoot", fs::canonical(workspace).string()}}}}},
                  {"createdAtUnixMs", now},
                  {"updatedAtUnixMs", now},
                  {"startedAtUnixMs", now},
                  {"finishedAtUnixMs", now},
                  {"deadlineUnixMs", now + 600000},
                  {"nextPollUnixMs", now},
                  {"result", {{"value", {{"exitCode", 0}}}}},
                  {"delivery", {{"eventId", "task-event-" + task_id}, {"state", "pending"}}}};
  const fs::path record = data_dir / "tasks" / task_id / "task.json";
  test::write_text(record, task.dump());

  auto daemon = start_deleted_team_daemon(home, data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  json delivery;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    const json stored = json::parse(test::read_text(record), nullptr, false);
    if (stored.is_object() && stored.contains("delivery")) delivery = stored["delivery"];
    if (delivery.is_object() && delivery.value("state", "") != "pending") break;
  }
  EXPECT_EQ(delivery.value("state", ""), "failed") << delivery.dump() << daemon.err();
  EXPECT_EQ(delivery.value("error", ""), "[PERMANENT] project group '" + team_id + "' has been deleted");
  EXPECT_TRUE(service.chat_bodies().empty()) << "a turn reached the model";
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
