// Black box: a team member's running turn steered through the team message route. The team
// orchestrator hears of the steer the turn takes and of the turn's end: the member's session is
// announced again ("team.session") before the turn reports the steer and after the turn ended.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"
#include "support/ws_client.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "team-hook-token";

json body_of(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

TEST(TeamTurnHookDaemon, ASteeredMemberTurnIsAnnouncedToTheTeam) {
  test::FakeOpenAiServer service;
  // The first answer streams slowly enough for a second message to arrive while it runs.
  auto slow = test::FakeChatAnswer::streamed_text({"收到，", "正在画", "第三场。"});
  slow.chunk_delay = std::chrono::milliseconds(1000);
  slow.usage = test::FakeUsage{120, 8, std::nullopt};
  service.push_answer(slow);
  auto after = test::FakeChatAnswer::streamed_text({"也加上字幕。"});
  after.usage = test::FakeUsage{160, 5, std::nullopt};
  service.push_answer(after);

  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  for (const char* id : {"agt_lead", "agt_artist"})
    test::write_text(data_dir / "agents" / id / "agent.json", json{{"id", id}, {"name", id}}.dump());
  test::DaemonProcess daemon(test::DaemonProcess::Options{{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                                                          {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                                                          dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto post = [&](const std::string& path, const json& body) { return test::post_json(port, kToken, path, body); };

  const std::string team_id = body_of(post("/api/v1/teams/create", {{"title", "动画组"}}))["id"];
  const json lead = body_of(post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}));
  ASSERT_EQ(post("/api/v1/teams/member/lead", {{"teamId", team_id}, {"memberId", lead["id"]}}).status, 200u);
  const std::string member =
      body_of(post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_artist"}, {"title", "分镜师"}}))["id"];
  const std::string session_id = body_of(post("/api/v1/teams/conversation", {{"teamId", team_id}, {"memberId", member}}))["sessionId"];
  ASSERT_FALSE(session_id.empty());

  test::WsClient ws(port, std::string("/ws?token=") + kToken);
  const auto first = post("/api/v1/teams/message", {{"teamId", team_id}, {"memberId", member}, {"message", "画第三场"}});
  ASSERT_EQ(first.status, 202u) << first.body;

  // The member session's events as they come: a steer is sent once the first delta shows.
  std::vector<std::string> seen;
  json mirrored;
  bool steered = false;
  while (auto frame = ws.read()) {
    const json envelope = json::parse(*frame, nullptr, false);
    const std::string name = envelope.value("event", "");
    const json payload = json::parse(envelope.value("payloadJson", "null"), nullptr, false);
    if (!payload.is_object() || payload.value("sessionId", "") != session_id) continue;
    if (name == "text_delta" && !steered) {
      steered = true;
      const auto second =
          post("/api/v1/teams/message", {{"teamId", team_id}, {"memberId", member}, {"message", "也加上字幕"}, {"mode", "steer"}});
      ASSERT_LT(second.status, 300u) << second.body;
    }
    if (name == "team.session" || name == "turn_steered" || name == "chat_stream_done") {
      if (name == "team.session" && mirrored.is_null()) mirrored = payload;
      seen.push_back(name);
    }
    if (seen.size() >= 2 && seen.back() == "team.session" && seen[seen.size() - 2] == "chat_stream_done") break;
  }
  ASSERT_TRUE(steered);
  EXPECT_EQ(seen, (std::vector<std::string>{"team.session", "turn_steered", "chat_stream_done", "team.session"}));
  EXPECT_EQ(mirrored["teamId"], team_id);
  EXPECT_EQ(mirrored["role"], "main");
  EXPECT_EQ(mirrored["memberId"], member);
  EXPECT_EQ(mirrored["hasMessages"], true);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("也加上字幕"), std::string::npos) << "the steer reached the model";

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
