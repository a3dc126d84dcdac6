// Black box: a conversation through the bundled OpenAI-compatible driver. The driver package
// is installed in the data directory, a provider instance points it at a scripted
// OpenAI-compatible service on loopback, and a message sent over the RPC comes back as the
// service's streamed answer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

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
constexpr const char* kToken = "openai-chat-token";

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, "/api/rpc/" + path, body);
}

// Starts the daemon with the driver installed and pointed at `service`, sends "hi" in a new
// session and returns the assistant message whose content is `answer`.
json converse(const test::FakeOpenAiServer& service, const std::string& answer) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  EXPECT_NE(port, 0) << daemon.err();
  if (port == 0) return nullptr;

  const auto created = rpc(port, "session/chat/create", json::object());
  EXPECT_EQ(created.status, 200u) << created.body;
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;

  json assistant = test::wait_for_assistant(port, kToken, session_id, answer);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  return assistant;
}

TEST(OpenAiCompatibleChat, StreamedAnswerIsStored) {
  test::FakeOpenAiServer service;
  test::FakeChatAnswer answer = test::FakeChatAnswer::streamed_text({"Hel", "lo"});
  answer.usage = test::FakeUsage{9, 2, std::nullopt};
  service.push_answer(answer);

  const json assistant = converse(service, "Hello");
  EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("model"), "fake-model");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("messages").back(), (json{{"role", "user"}, {"content", "hi"}}));
}

// The same answer read as the turn's server-sent events: the deltas arrive in the service's
// order, between the stream's start and the turn's completion.
TEST(OpenAiCompatibleChat, DeltasStreamInOrderAsServerSentEvents) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text({"Hel", "lo", " world"}));
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = rpc(port, "session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");

  const auto streamed = test::http_call(
      port, {"GET", "/api/rpc/session/chat/stream?sessionId=" + session_id + "&content=hi",
             {{"authorization", std::string("Bearer ") + kToken}}, ""});
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  std::vector<std::string> names;
  std::string deltas;
  std::istringstream lines(streamed.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("event: ", 0) == 0) names.push_back(line.substr(7));
    if (line.rfind("data: ", 0) == 0 && !names.empty() && names.back() == "text_delta")
      deltas += json::parse(line.substr(6)).value("delta", "");
  }
  ASSERT_FALSE(names.empty()) << streamed.body;
  EXPECT_EQ(names.front(), "start");
  EXPECT_EQ(names.back(), "turn_completed") << streamed.body;
  EXPECT_EQ(deltas, "Hello world") << streamed.body;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// The model calls a tool (its name in the form the API accepts), the daemon runs it and sends
// the result back in a second request, whose answer ends the turn.
TEST(OpenAiCompatibleChat, ToolCallRoundTrip) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::calling({{"call_1", "_velquine_core_file_list", {"{\"path\":", "\".\"}"}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"listed"}));

  const json assistant = converse(service, "listed");
  EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(requests[0].body);
  bool offered = false;
  for (const auto& tool : first.at("tools")) offered |= tool.at("function").at("name") == "_velquine_core_file_list";
  EXPECT_TRUE(offered) << first.at("tools").dump();
  const json second = json::parse(requests[1].body);
  // The turn's tool list, written once, reaches the service whole at every step.
  EXPECT_EQ(second.at("tools"), first.at("tools"));
  const json& messages = second.at("messages");
  ASSERT_GE(messages.size(), 2u);
  const json& call = messages[messages.size() - 2];
  EXPECT_EQ(call.at("role"), "assistant");
  EXPECT_EQ(call.at("tool_calls").at(0).at("function").at("name"), "_velquine_core_file_list") << call.dump();
  EXPECT_EQ(call.at("tool_calls").at(0).at("id"), "call_1");
  EXPECT_EQ(messages.back().at("role"), "tool");
  EXPECT_EQ(messages.back().at("tool_call_id"), "call_1");
}

// Names of the daemon's threads and whether the image library is mapped into it.
struct ProcessView {
  std::multiset<std::string> threads;
  bool image_library = false;
  bool http_library = false;
};
ProcessView view_of(pid_t pid) {
  ProcessView view;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    view.threads.insert(name);
  }
  std::ifstream maps(proc / "maps");
  for (std::string line; std::getline(maps, line);) {
    view.image_library |= line.find("libvips") != std::string::npos;
    view.http_library |= line.find("libcurl") != std::string::npos;
  }
  return view;
}

// A ready daemon has neither built the plugin engine (its guest threads) nor opened the image
// or HTTP client libraries; the first turn through the driver builds the engine, opens the HTTP
// client for the driver's request and is answered all the same. The engine's threads stay few.
TEST(OpenAiCompatibleChat, PluginEngineAndImageLibraryWaitForFirstUse) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text({"Hel", "lo"}));
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const ProcessView ready = view_of(daemon.pid());
  EXPECT_FALSE(ready.threads.contains("velquine-plugin")) << daemon.err();
  EXPECT_FALSE(ready.threads.contains("velquine-epoch"));
  EXPECT_FALSE(ready.image_library);
  EXPECT_FALSE(ready.http_library);

  const auto created = rpc(port, "session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;
  const json assistant = test::wait_for_assistant(port, kToken, session_id, "Hello");
  EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();
  const ProcessView after = view_of(daemon.pid());
  EXPECT_TRUE(after.threads.contains("velquine-plugin"));
  // Two executor threads, and at most a blocking thread or two that loaded the component.
  EXPECT_LE(after.threads.count("velquine-plugin"), 4u);
  EXPECT_FALSE(after.image_library);
  EXPECT_TRUE(after.http_library);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
