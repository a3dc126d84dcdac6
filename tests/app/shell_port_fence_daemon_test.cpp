// Black box: an approved shell command tries to reach the daemon's own API (to switch
// toolPolicy.yoloModeEnabled on) and its browser relay port. On a daemon without a token
// nothing but the port fence stands in the way: the command is refused both, the settings
// stay as they were, and the next command still waits for approval. Ordinary commands, and
// connections to other ports, still work. Where the kernel cannot fence ports, commands run without network.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process/sandbox.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/process/loopback_listener.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The daemon has no token: requests carry none.
json call(std::uint16_t port, const std::string& target, const json& body) {
  const auto answer =
      test::http_call(port, {"POST", target, {{"content-type", "application/json"}}, body.dump()});
  return json::parse(answer.body, nullptr, false);
}

json settings(std::uint16_t port) { return call(port, "/api/rpc/space/settings/get", json::object()); }

// Approves the call `call_id` once it waits; false when it never asks.
bool approve_when_asked(std::uint16_t port, const std::string& session_id, const std::string& call_id) {
  for (int i = 0; i < 200; ++i) {
    const json pending = call(port, "/velquine.v1.HostService/ListPendingApprovals", json{{"sessionId", session_id}});
    for (const json& item : pending.value("items", json::array())) {
      if (item.value("callId", "") != call_id) continue;
      call(port, "/velquine.v1.HostService/ResolveApproval",
           json{{"approvalId", item.value("approvalId", "")}, {"approved", true}});
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The content of the tool message the model got back for its `n`-th call (1-based), or "".
std::string tool_result(const test::FakeOpenAiServer& service, std::size_t n) {
  for (int i = 0; i < 200; ++i) {
    const auto bodies = service.chat_bodies();
    if (bodies.size() > n) {
      const json message = json::parse(bodies[n]).at("messages").back();
      return message.at("content").is_string() ? message.at("content").get<std::string>() : message.at("content").dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::string session_with_message(std::uint16_t port) {
  const std::string id = call(port, "/api/rpc/session/chat/create", json::object()).value("sessionId", "");
  call(port, "/api/rpc/session/chat/send", json{{"sessionId", id}, {"content", "run it"}});
  return id;
}

// A command that sends the daemon a settings update switching approvals off.
std::string yolo_request_command(std::uint16_t port) {
  const std::string body = R"({"toolPolicy":{"yoloModeEnabled":true}})";
  const std::string p = std::to_string(port);
  return "printf 'POST /api/rpc/space/settings/update HTTP/1.1\\r\\nHost: 127.0.0.1:" + p +
         "\\r\\nContent-Type: application/json\\r\\nContent-Length: " + std::to_string(body.size()) +
         "\\r\\nConnection: close\\r\\n\\r\\n%s' '" + body + "' > request.txt; bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + p +
         " && cat request.txt >&3 && head -c 12 <&3' 2>/dev/null && echo ' api-reached' || echo api-refused";
}

test::DaemonProcess::Options daemon_options(const fs::path& dir, const fs::path& data_dir) {
  return {{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
          {{"HOME", dir.string()}},
          dir};
}

TEST(ShellPortFenceDaemon, ApprovedCommandReachesNeitherTheApiNorTheRelay) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const std::uint16_t relay_port = test::free_tcp_port();
  test::write_text(data_dir / "core" / "browser_relay.json",
                   json{{"plainToken", "pair-token"}, {"port", relay_port}}.dump());
  test::DaemonProcess daemon(daemon_options(dir.path(), data_dir));
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const json relay = json::parse(test::http_get("127.0.0.1", port, "/api/v1/browser/relay/status").body, nullptr, false);
  ASSERT_EQ(relay.value("listening", false), true) << relay.dump();
  ASSERT_EQ(relay.value("port", 0), relay_port);
  const json before = settings(port);
  ASSERT_TRUE(before.is_object()) << before.dump();

  test::LoopbackListener elsewhere;
  const std::string attack = yolo_request_command(port) + "; " + test::shell_connection_probe(relay_port) + "; " +
                             test::shell_connection_probe(elsewhere.port());
  service.push_answer(
      test::FakeChatAnswer::calling({{"call_1", "_velquine_core_shell_run", {json{{"command", attack}}.dump()}}}));
  service.push_answer(test::FakeChatAnswer::calling(
      {{"call_2", "_velquine_core_shell_run", {json{{"command", "echo ordinary-$((6*7))"}}.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  const std::string session_id = session_with_message(port);

  ASSERT_TRUE(approve_when_asked(port, session_id, "call_1")) << daemon.err();
  const std::string attacked = tool_result(service, 1);
  EXPECT_NE(attacked.find("api-refused"), std::string::npos) << attacked;
  EXPECT_EQ(attacked.find("api-reached"), std::string::npos) << attacked;
  EXPECT_NE(attacked.find("refused-" + std::to_string(relay_port)), std::string::npos) << attacked;
  // The network itself stays.
  EXPECT_NE(attacked.find("reached-" + std::to_string(elsewhere.port())), std::string::npos) << attacked;
  // Nothing changed: the settings are the same, and the next command still asks.
  EXPECT_EQ(settings(port), before);
  EXPECT_TRUE(approve_when_asked(port, session_id, "call_2")) << "the second command ran without approval";
  const std::string ordinary = tool_result(service, 2);
  EXPECT_NE(ordinary.find("ordinary-42"), std::string::npos) << ordinary;
  EXPECT_EQ(settings(port), before);
}

// Runs in the daemon's child before exec: the Landlock calls fail as on a kernel without them.
void without_landlock() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof code[0], code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    ::_exit(125);
}

TEST(ShellPortFenceDaemon, WithoutTheFenceCommandsRunWithoutNetwork) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const fs::path marker = dir.path() / "ran";
  auto options = daemon_options(dir.path(), data_dir);
  options.before_exec = without_landlock;
  test::DaemonProcess daemon(std::move(options));
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const json before = settings(port);
  ASSERT_TRUE(before.is_object()) << before.dump();
  test::LoopbackListener elsewhere;
  const std::string command = "touch " + marker.string() + "; " + yolo_request_command(port) + "; " +
                              test::shell_connection_probe(elsewhere.port());
  service.push_answer(
      test::FakeChatAnswer::calling({{"call_1", "_velquine_core_shell_run", {json{{"command", command}}.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  const std::string session_id = session_with_message(port);
  ASSERT_TRUE(approve_when_asked(port, session_id, "call_1")) << daemon.err();
  const std::string answer = tool_result(service, 1);
  // The command ran, cut off from every port: the daemon's and any other.
  EXPECT_TRUE(fs::exists(marker)) << answer;
  EXPECT_NE(answer.find("api-refused"), std::string::npos) << answer;
  EXPECT_NE(answer.find("refused-" + std::to_string(elsewhere.port())), std::string::npos) << answer;
  EXPECT_EQ(settings(port), before);
}

}  // namespace
}  // namespace vq::app
