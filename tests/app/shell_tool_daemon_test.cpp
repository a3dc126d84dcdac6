// Black box: a turn whose model calls the shell tool. Each call waits for the user's approval;
// the command then runs sandboxed in the session's workspace and its output reaches the model in
// the next request; a command left running in the background dies with the daemon's SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process/sandbox.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/process/marker_processes.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "shell-e2e-token";

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, "/api/rpc/" + path, body);
}

using test::process_with_marker;

json connect(std::uint16_t port, const std::string& method, const json& body) {
  return json::parse(test::post_json(port, kToken, "/velquine.v1.HostService/" + method, body).body, nullptr, false);
}

// Waits for the shell call `call_id` to ask for approval, approves it, and answers the approval id.
std::string approve_when_asked(std::uint16_t port, const std::string& session_id, const std::string& call_id) {
  for (int i = 0; i < 200; ++i) {
    const json pending = connect(port, "ListPendingApprovals", json{{"sessionId", session_id}});
    for (const json& item : pending.value("items", json::array())) {
      if (item.value("callId", "") != call_id) continue;
      const std::string id = item.value("approvalId", "");
      const json answer = connect(port, "ResolveApproval", json{{"approvalId", id}, {"approved", true}});
      EXPECT_EQ(answer.value("resolved", false), true) << answer.dump();
      return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no approval was asked for " << call_id;
  return "";
}

// The tool message of the second chat request (the answer to the model's call), or null.
json tool_result_sent_back(const test::FakeOpenAiServer& service) {
  for (int i = 0; i < 200; ++i) {
    const auto bodies = service.chat_bodies();
    if (bodies.size() >= 2) {
      const json second = json::parse(bodies[1]);
      return second.at("messages").back();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(ShellToolDaemon, ModelRunsASandboxedCommandAndSeesItsOutput) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const std::string command = "echo sandboxed-$((6*7)); echo x > " + (data_dir / "intruder").string() +
                              " 2>/dev/null || echo data-dir-read-only";
  const json args{{"command", command}};
  service.push_answer(test::FakeChatAnswer::calling({{"call_1", "_velquine_core_shell_run", {args.dump()}}}));
  service.push_answer(test::FakeChatAnswer::calling(
      {{"call_2", "_velquine_core_shell_run", {json{{"command", "sleep 955.501"}, {"yield_ms", 50}}.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = rpc(port, "session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "run it"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;

  const std::string first = approve_when_asked(port, session_id, "call_1");
  // An approval is answered once; a second answer finds nothing waiting.
  const json again = connect(port, "ResolveApproval", json{{"approvalId", first}, {"approved", false}});
  EXPECT_EQ(again.value("resolved", true), false) << again.dump();

  const json tool_message = tool_result_sent_back(service);
  ASSERT_TRUE(tool_message.is_object()) << daemon.err();
  EXPECT_EQ(tool_message.value("role", ""), "tool");
  EXPECT_EQ(tool_message.value("tool_call_id", ""), "call_1");
  const std::string content = tool_message.at("content").is_string() ? tool_message.at("content").get<std::string>()
                                                                      : tool_message.at("content").dump();
  EXPECT_NE(content.find("sandboxed-42"), std::string::npos) << content;
  EXPECT_NE(content.find("data-dir-read-only"), std::string::npos) << content;
  EXPECT_FALSE(fs::exists(data_dir / "intruder"));

  // The second call leaves a command running in the background; SIGTERM ends it with the daemon.
  approve_when_asked(port, session_id, "call_2");
  for (int i = 0; i < 200 && service.chat_bodies().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(process_with_marker("955.501"));
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  EXPECT_FALSE(process_with_marker("955.501"));
}

// A terminal command that ends by itself records its end in its task at once: nobody polls the
// terminal, yet the task API shows it completed.
TEST(ShellToolDaemon, AnInteractiveCommandThatEndsFinishesItsTaskUnpolled) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  // Sizes past 2^63 are large, not absent: the terminal takes the upper limits, 400 x 200.
  const std::string args = R"({"command":"sleep 1; echo done-now","pty":true,"yield_ms":200,)"
                           R"("cols":18446744073709551615,"rows":9223372036854775808})";
  service.push_answer(test::FakeChatAnswer::calling({{"call_1", "_velquine_core_shell_run", {args}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  // A session of an agent: its task records the agent too.
  const auto saved = test::post_json(port, kToken, "/api/agents/save",
                                     json{{"agent", {{"id", "agt_poet"}, {"name", "诗人"}, {"likeness", "a quiet poet"}}}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const auto created = test::post_json(port, kToken, "/api/agents/session", json{{"agentId", "agt_poet"}});
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;
  ASSERT_EQ(rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "run it"}}).status, 200u);
  approve_when_asked(port, session_id, "call_1");

  const json tool_message = tool_result_sent_back(service);
  ASSERT_TRUE(tool_message.is_object()) << daemon.err();
  const json result = json::parse(tool_message.value("content", ""), nullptr, false);
  ASSERT_EQ(result.value("status", ""), "running") << tool_message.dump();
  EXPECT_EQ(result.value("cols", 0), 400) << tool_message.dump();
  EXPECT_EQ(result.value("rows", 0), 200) << tool_message.dump();
  const std::string task_id = result.value("taskId", "");
  ASSERT_FALSE(task_id.empty()) << tool_message.dump();

  json task;
  for (int i = 0; i < 200; ++i) {
    const auto got = test::http_call(
        port, {"GET", "/api/v1/tasks/get?taskId=" + task_id, {{"authorization", std::string("Bearer ") + kToken}}, ""});
    task = json::parse(got.body, nullptr, false);
    if (task.value("status", "") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump();
  EXPECT_EQ(task.value("executorId", ""), "shell.live");
  EXPECT_GT(task.value("updatedAtUnixMs", 0), task.value("createdAtUnixMs", 0));
  EXPECT_NE(test::read_text(data_dir / "tasks" / task_id / "screen.log").find("done-now"), std::string::npos);
  // Its output stream is the screen text as well.
  const auto output = test::http_call(
      port, {"GET", "/api/v1/tasks/output?taskId=" + task_id, {{"authorization", std::string("Bearer ") + kToken}}, ""});
  EXPECT_EQ(output.status, 200u) << output.body;
  EXPECT_EQ(output.body, test::read_text(data_dir / "tasks" / task_id / "screen.log"));
  // Its origin names the session and what the call's context knew: turn, call and agent.
  const json stored = json::parse(test::read_text(data_dir / "tasks" / task_id / "task.json"), nullptr, false);
  const json origin = stored.value("origin", json::object());
  EXPECT_EQ(origin.value("kind", ""), "session") << stored.dump();
  EXPECT_EQ(origin.value("id", ""), session_id) << stored.dump();
  const json context = origin.value("context", json::object());
  EXPECT_EQ(context.value("callId", ""), "call_1") << stored.dump();
  EXPECT_TRUE(context.value("turnId", "").starts_with("turn")) << stored.dump();
  EXPECT_EQ(context.value("agentId", ""), "agt_poet") << stored.dump();
}

// A NUL inside a command would cut it where the system reads it: the text before it would run
// and its success be reported as the command's ("printf 'A'\0 && exit 7" answered exit 0), and
// "ps\0" would pass the guard that refuses "ps". Every such command is refused as a failed spawn
// and nothing of it runs.
TEST(ShellToolDaemon, ACommandHoldingANulIsRefusedAndNothingRuns) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  const fs::path marker = fs::canonical(dir.path()) / "ran-before-the-nul";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const std::string kRefused = "Error: Failed to spawn process (Invalid argument (os error 22)).";
  // A terminal session that cannot start ends its task as failed.
  const std::string kPtyRefused = R"("mode":"interactive","status":"failed")";
  const struct {
    json args;
    std::string answer;
  } calls[] = {
      {{{"command", "touch " + marker.string() + std::string("\0; echo there", 13)}}, kRefused},
      {{{"command", std::string("printf 'A'\0 && exit 7", 21)}}, kRefused},
      {{{"command", std::string("ps\0", 3)}}, kRefused},
      {{{"command", "echo ok-" + std::string(1, '\0')}}, kRefused},
      {{{"command", "touch " + marker.string() + std::string("\0", 1)}, {"pty", true}}, kPtyRefused},
  };
  const std::size_t n = std::size(calls);
  for (std::size_t i = 0; i < n; ++i)
    service.push_answer(test::FakeChatAnswer::calling(
        {{"call_" + std::to_string(i), "_velquine_core_shell_run", {calls[i].args.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const std::string session_id =
      json::parse(rpc(port, "session/chat/create", json::object()).body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty());
  EXPECT_EQ(rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "run them"}}).status, 200u);
  for (std::size_t i = 0; i < n; ++i) {
    approve_when_asked(port, session_id, "call_" + std::to_string(i));
    for (int k = 0; k < 400 && service.chat_bodies().size() < i + 2; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(service.chat_bodies().size(), i + 2) << daemon.err();
    const json answer = json::parse(service.chat_bodies()[i + 1]).at("messages").back();
    const std::string content =
        answer.at("content").is_string() ? answer.at("content").get<std::string>() : answer.at("content").dump();
    EXPECT_NE(content.find(calls[i].answer), std::string::npos) << i << ": " << content;
    EXPECT_EQ(content.find("ok-"), std::string::npos) << content;
  }
  EXPECT_FALSE(fs::exists(marker));
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

TEST(ShellToolDaemon, SupervisorModeRefusesShortArgumentListsQuietly) {
  test::DaemonProcess p({{"--velquine-process-supervisor", "--no-such"}, {}, {}});
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.out(), "");
}

}  // namespace
}  // namespace vq::app
