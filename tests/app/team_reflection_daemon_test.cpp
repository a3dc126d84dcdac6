// Black box: a manual team reflection on the real daemon. An agent's topic session of a team
// is stored before start-up; POST /api/v1/teams/reflect has the text model (the bundled
// OpenAI-compatible driver on a scripted service) summarise it, and the reflection comes back
// as the receipt, as a message of the agent's reflection session and as agent memories.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_db.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/team_db/team_session_index.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "team-reflection-token";

// A topic session of agt_a in team_a with one user message.
void store_topic_session(const fs::path& data_dir) {
  layout::ensure_team_dir(data_dir, "team_a");
  const session::SqliteSessionStore store(session::SessionDbLocation{data_dir.string(), std::nullopt});
  const auto created = store.create_session("写分镜", std::string("agt_a"));
  session::StoredSessionMessage m;
  m.id = "msg-topic-1";
  m.session_id = created.id;
  m.role = "user";
  m.content = "请把第三场的分镜写完";
  m.created_at_unix_ms = 1'700'000'000'000;
  store.append_message(m);
  team_db::SqliteTeamSessionIndex(data_dir).upsert({created.id, "team_a", "agt_a", std::string("mbr_1"), "topic", "[]", 1});
}

TEST(TeamReflectionDaemon, ManualReflectionIsStoredAsMessageAndMemories) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text(
      {"第三场分镜已完成。", "\n<jitrl_trajectory>{\"taskCategory\":\"视频与分镜制作\",\"contributionScore\":0.9,",
       "\"keySteps\":[{\"step\":\"写分镜\",\"toolOrSkill\":\"file.write\",\"contribution\":0.92,\"rationale\":\"交付\"}]}",
       "</jitrl_trajectory>"}));
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  store_topic_session(data_dir);

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const auto answer = test::post_json(port, kToken, "/api/v1/teams/reflect",
                                      json{{"teamId", "team_a"}, {"agentId", "agt_a"}, {"date", "2026-12-13"}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json receipt = json::parse(answer.body);
  const std::string reflection_id = receipt.at("reflectionSessionId");
  EXPECT_TRUE(answer.body.starts_with("{\"reflectionSessionId\":\"" + reflection_id +
                                      "\",\"agentId\":\"agt_a\",\"sourceSessionCount\":1,\"chunkCount\":1,\"totalChars\":"))
      << answer.body;

  // The model saw the chunk prompt with the session's transcript.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json sent = json::parse(requests[0].body);
  const std::string prompt = sent.at("messages").back().at("content");
  EXPECT_TRUE(prompt.starts_with("你正在执行每日全量原文反思。第 1/1 个无损分片，安全窗口 160000 tokens。")) << prompt;
  EXPECT_NE(prompt.find("[user @ 1700000000000]\n请把第三场的分镜写完"), std::string::npos) << prompt;

  // The reflection session holds the reflection under the day's heading.
  const auto history = test::post_json(port, kToken, "/api/rpc/session/chat/history", json{{"sessionId", reflection_id}});
  ASSERT_EQ(history.status, 200u) << history.body;
  const json messages = json::parse(history.body).at("messages");
  ASSERT_EQ(messages.size(), 1u) << history.body;
  EXPECT_EQ(messages[0].at("content"), "### 每日反思 · 2026-12-13\n\n第三场分镜已完成。");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();

  // The day's episode and the category's strategy.
  auto conn = agent_memory::open_agent_memory_db_for_reading(data_dir / "agents", "agt_a");
  auto stmt = conn->prepare("SELECT id, tier, content FROM memories ORDER BY tier");
  std::vector<std::array<std::string, 3>> rows;
  while (stmt.step()) rows.push_back({stmt.get<std::string>(0), stmt.get<std::string>(1), stmt.get<std::string>(2)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0][0].starts_with("episodic_2026-12-13_")) << rows[0][0];
  EXPECT_EQ(rows[0][2], "第三场分镜已完成。");
  EXPECT_EQ(rows[1][0], "proc_视频与分镜制作");
  EXPECT_EQ(rows[1][2], "【视频与分镜制作 · 高贡献关键步骤策略】\n1. 写分镜 [file.write] (贡献度: 0.92) - 交付");
}

}  // namespace
}  // namespace vq::app
