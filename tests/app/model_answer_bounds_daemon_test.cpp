// Black box: a model's answer through the bundled OpenAI-compatible driver is bounded in size
// and in time. A service that streams on past the bound fails the turn with the size error and
// leaves a bounded history; one that sends its answer's head and then nothing fails the turn at
// the answer's time limit (shortened here through the inference tool's entry in
// core/tools.json), never leaving it running.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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
using namespace std::chrono_literals;
constexpr const char* kBoundsToken = "answer-bounds-token";
constexpr std::size_t kBoundsAnswerBound = std::size_t{16} << 20;

struct BoundedTurn {
  json assistant;       // the stored message of the ended turn
  std::size_t page_bytes = 0;  // the history page that holds it
  std::chrono::steady_clock::duration took{};  // from the send to the stored end
};

// Sends "hi" in a new session of a daemon whose text model is `service` and waits for the
// turn's stored answer.
BoundedTurn run_bounded_turn(const test::FakeOpenAiServer& service) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kBoundsToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  EXPECT_NE(port, 0) << daemon.err();
  if (port == 0) return {};
  const auto created = test::post_json(port, kBoundsToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent_at = std::chrono::steady_clock::now();
  const auto sent =
      test::post_json(port, kBoundsToken, "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;
  BoundedTurn turn;
  turn.assistant = test::wait_for_assistant(port, kBoundsToken, session_id, std::nullopt, 120s);
  turn.took = std::chrono::steady_clock::now() - sent_at;
  turn.page_bytes = test::history_page(port, kBoundsToken, session_id).dump().size();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  return turn;
}

TEST(ModelAnswerBounds, AnAnswerPastItsBoundFailsTheTurnAndStaysBounded) {
  test::FakeOpenAiServer service;
  // 20 MiB of text in 64 KiB deltas, and the answer would then complete.
  const std::string delta(64 << 10, 'z');
  service.push_answer(test::FakeChatAnswer::streamed_text(std::vector<std::string>(320, delta)));

  const BoundedTurn turn = run_bounded_turn(service);
  ASSERT_TRUE(turn.assistant.is_object());
  EXPECT_EQ(turn.assistant.value("status", ""), "failed");
  EXPECT_NE(turn.assistant.dump().find("MODEL_ANSWER_TOO_LARGE"), std::string::npos)
      << turn.assistant.dump().substr(0, 2048);
  EXPECT_LE(turn.assistant.value("content", "").size(), kBoundsAnswerBound);
  // The text, kept in the message and in its parts: well below what the service sent.
  EXPECT_LT(turn.page_bytes, 3 * kBoundsAnswerBound);
  EXPECT_EQ(service.chat_bodies().size(), 1u);  // failed, not asked again
}

TEST(ModelAnswerBounds, AnAnswerThatStallsFailsTheTurnAtItsTimeLimit) {
  test::FakeOpenAiServer service;
  // The head and then nothing for ten minutes (the server's wait ends with the test).
  test::FakeChatAnswer stalled = test::FakeChatAnswer::streamed_text({"never"});
  stalled.chunk_delay = std::chrono::minutes(10);
  service.push_answer(stalled);

  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::write_text(data_dir / "core" / "tools.json", json{{"tools", {{"@velquine.openai-compatible:infer", 3000}}}}.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kBoundsToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = test::post_json(port, kBoundsToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");

  // The turn's events to its end: nothing produced, so no answer is stored, and the failure is
  // told with the time-limit error.
  const auto started = std::chrono::steady_clock::now();
  const auto streamed = test::http_call(
      port, {"GET", "/api/rpc/session/chat/stream?sessionId=" + session_id + "&content=hi",
             {{"authorization", std::string("Bearer ") + kBoundsToken}}, ""});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_NE(streamed.body.find("event: turn_failed"), std::string::npos) << streamed.body.substr(0, 4096);
  EXPECT_NE(streamed.body.find("[MODEL_ANSWER_TOO_SLOW] the model's answer did not end within 3 s of its request"),
            std::string::npos)
      << streamed.body.substr(0, 4096);
  EXPECT_GE(took, 3s);
  EXPECT_EQ(service.chat_bodies().size(), 1u);  // failed, not asked again
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
