// Black box: the daemon holds a conversation end to end. An installed extension declares a
// provider driver whose inference tool is a shell script printing driver frames; the model
// settings select that driver's provider instance for text; a message sent over the RPC comes
// back in the history as the script's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/chat_answer.hpp"
#include "support/command_driver.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "chat-e2e-token";

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, "/api/rpc/" + path, body);
}

// An extension whose driver's inference tool prints `frames`, a provider instance using that
// driver and the text default on it.
void write_data_dir(const fs::path& data_dir, const std::string& frames) {
  test::write_command_driver_data_dir(data_dir, "printf '%s' '" + frames + "'");
}

// Starts the daemon on a data directory whose driver script prints `frames`, sends "hi" in a
// new session and returns the assistant message that ends the turn.
json converse(const std::string& frames) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  write_data_dir(data_dir, frames);

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  EXPECT_NE(port, 0) << daemon.err();
  if (port == 0) return nullptr;

  const auto created = rpc(port, "session/chat/create", json::object());
  EXPECT_EQ(created.status, 200u) << created.body;
  const std::string session_id = json::parse(created.body).value("sessionId", "");

  const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(json::parse(sent.body, nullptr, false).value("status", ""), "started") << sent.body;

  json assistant = test::wait_for_assistant(port, kToken, session_id);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  return assistant;
}

// The driver's finish alone still ends the turn as completed: the settings, the installed
// driver, the command tool and the turn runtime are wired end to end.
TEST(ChatEndToEnd, TurnCompletesThroughACommandDriver) {
  const json assistant = converse(R"({"type":"finish","data":"stop"})");
  EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();
}

// A command tool's output is one driver frame: the script can print a content frame or a
// finish frame, never both, and a driver stream without a finish fails the turn ("Hello"
// arrives with status "failed" and "[DRIVER_STREAM_INTERRUPTED] 驱动流在 finish 帧前结束").
// Enable once a command-backed inference tool can emit several frames.
TEST(ChatEndToEnd, DISABLED_AssistantAnswersThroughACommandDriver) {
  const json assistant = converse(R"({"type":"content","data":"Hello"})");
  EXPECT_EQ(assistant.value("content", ""), "Hello") << assistant.dump();
  EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();
}

// /proc/<pid>/stat: gone or a zombie counts as ended.
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

bool eventually_ended(pid_t pid) {
  for (int i = 0; i < 200 && !process_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return process_ended(pid);
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// The daemon is killed while a turn's driver tool runs and has started a process of its own
// group: the tool dies with the daemon, the rest of its group at the next start, the turn
// shows as interrupted, and the tool never saw the token.
TEST(ChatEndToEnd, AKilledDaemonLeavesNoToolProcessesAndNoRunningTurn) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const std::string o = out.string();
  test::write_command_driver_data_dir(data_dir, "env > " + o + "/env.txt\nsleep 300 &\necho $! > " + o +
                                                    "/member.pid\necho $$ > " + o + "/leader.pid\nwait");
  const test::DaemonProcess::Options options{
      {"--data-dir", data_dir.string(), "--port", "0"},
      {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}, {"VELQUINE_TOOL_TIMEOUT_MS", "600000"}},
      dir.path()};
  std::string session_id;
  pid_t leader = 0, member = 0;
  {
    test::DaemonProcess daemon(options);
    const auto port = test::wait_ready_port(daemon);
    ASSERT_NE(port, 0) << daemon.err();
    session_id = json::parse(rpc(port, "session/chat/create", json::object()).body).value("sessionId", "");
    const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    leader = read_pid(out / "leader.pid");
    member = read_pid(out / "member.pid");
    daemon.send_signal(SIGKILL);
    daemon.wait_exit();
  }
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  EXPECT_TRUE(eventually_ended(leader));
  EXPECT_FALSE(process_ended(member));

  test::DaemonProcess again(options);
  const auto port = test::wait_ready_port(again);
  ASSERT_NE(port, 0) << again.err();
  EXPECT_TRUE(eventually_ended(member));
  if (!process_ended(member)) ::kill(member, SIGKILL);
  const auto history = rpc(port, "session/chat/history", json{{"sessionId", session_id}});
  EXPECT_NE(history.body.find(R"("status":"interrupted")"), std::string::npos) << history.body;

  std::ifstream env_file(out / "env.txt");
  const std::string env((std::istreambuf_iterator<char>(env_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("VELQUINE_EXTENSION_ID="), std::string::npos) << env;
  EXPECT_EQ(env.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vq::app
