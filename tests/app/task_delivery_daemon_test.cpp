// Black box: a shell task of a chat session that a killed daemon left queued is run by the next
// daemon under the process supervisor, its result is delivered into the session, and the
// session is woken with one continuation turn whose model request carries the delivered
// result; a further restart wakes nobody again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process/sandbox.hpp"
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
constexpr const char* kToken = "task-delivery-token";

test::DaemonProcess start_daemon(const test::ScratchDir& dir, const fs::path& data_dir) {
  return test::DaemonProcess({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
}

json get_task(std::uint16_t port, const std::string& id) {
  return json::parse(
      test::http_call(port, {"GET", "/api/v1/tasks/get?taskId=" + id, {{"authorization", std::string("Bearer ") + kToken}}, ""})
          .body,
      nullptr, false);
}

TEST(TaskDeliveryDaemon, QueuedShellTaskRunsAfterAKillAndWakesItsSessionOnce) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  service.push_answer(test::FakeChatAnswer::streamed_text({"hello"}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"woken"}));

  std::string session_id;
  {
    auto daemon = start_daemon(dir, data_dir);
    const std::uint16_t port = test::wait_ready_port(daemon);
    ASSERT_NE(port, 0) << daemon.err();
    const auto created = test::post_json(port, kToken, "/api/rpc/session/chat/create", json::object());
    session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    test::post_json(port, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
    ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "hello").is_object());
    daemon.send_signal(SIGKILL);
    daemon.wait_exit();
  }

  // What the session's tool call left behind when the daemon died: a queued shell task.
  const fs::path workspace = data_dir / "workspaces" / "default";
  fs::create_directories(workspace);
  const std::int64_t now = unix_ms();
  const std::string task_id = "task-" + std::to_string(now) + "-1";
  const json task{{"taskId", task_id},
                  {"spaceId", ""},
                  {"toolId", "@velquine.core:shell"},
                  {"executorId", "shell"},
                  {"executionMode", "async"},
                  {"status", "queued"},
                  {"input", {{"command", "echo task-output-$((6*7))"}}},
                  {"origin",
                   {{"kind", "session"},
                    {"id", session_id},
                    {"context", {{"workspaceRoot", fs::canonical(workspace).string()}}}}},
                  {"createdAtUnixMs", now},
                  {"updatedAtUnixMs", now},
                  {"nextPollUnixMs", now},
                  {"deadlineUnixMs", now + 600000}};
  test::write_text(data_dir / "tasks" / task_id / "task.json", task.dump());

  {
    auto daemon = start_daemon(dir, data_dir);
    const std::uint16_t port = test::wait_ready_port(daemon);
    ASSERT_NE(port, 0) << daemon.err();
    ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "woken").is_object()) << daemon.err();
    const auto bodies = service.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The continuation turn sees the delivered result and is told which event woke it.
    EXPECT_NE(bodies[1].find("任务 " + task_id + " 已完成。"), std::string::npos) << bodies[1].substr(bodies[1].size() - 800);
    EXPECT_NE(bodies[1].find("task-event-" + task_id), std::string::npos);
    const json finished = get_task(port, task_id);
    EXPECT_EQ(finished.value("status", ""), "completed") << finished.dump();
    const auto out = test::http_call(port, {"GET", "/api/v1/tasks/output?taskId=" + task_id + "&stream=stdout",
                                            {{"authorization", std::string("Bearer ") + kToken}}, ""});
    EXPECT_EQ(out.body, "task-output-42\n");
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  }

  // Delivered once: the next daemon has nothing to wake.
  auto daemon = start_daemon(dir, data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(service.chat_bodies().size(), 2u);
  EXPECT_EQ(get_task(port, task_id).value("status", ""), "completed");
}

}  // namespace
}  // namespace vq::app
