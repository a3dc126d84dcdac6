// Black box: a conversation through the bundled OpenAI-compatible driver. The driver package
// is installed in the data directory, a provider instance points it at a scripted
// OpenAI-compatible service on loopback, and a message sent over the RPC comes back as the
// service's streamed answer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "openai-chat-token";

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::http_call(port, {"POST", "/api/rpc/" + path,
                                {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                                body.dump()});
}

void write_data_dir(const fs::path& data_dir, const std::string& base_url) {
  const fs::path bundled = fs::path(VQ_SOURCE_DIR) / "plugins" / "extensions" / "@velquine.openai-compatible";
  const fs::path installed = data_dir / "plugin" / "files" / "@velquine.openai-compatible";
  fs::create_directories(installed);
  fs::copy(bundled, installed, fs::copy_options::recursive);
  const json providers{
      {"providers", json::array({json{{"id", "local-llm"},
                                      {"name", "local-llm"},
                                      {"enabled", true},
                                      {"driverKey", "openai-compatible"},
                                      {"baseUrl", base_url},
                                      {"accounts", json::array({json{{"id", "acc-1"}, {"key", "sk-test"}, {"enabled", true}}})}}})}};
  test::write_text(data_dir / "plugin" / "datas" / "@velquine.core" / "config.json", providers.dump());
  const json models{{"categories",
                     {{"text",
                       {{"defaultPrimary",
                         {{"providerInstanceId", "local-llm"}, {"modelId", "fake-model"}, {"wireProtocol", "openai-compatible"}}}}}}}};
  test::write_text(data_dir / "core" / "models.json", models.dump());
}

// The history's assistant message answering `content` once its turn has ended; null when
// none comes in time.
json wait_for_assistant(std::uint16_t port, const std::string& session_id, const std::string& content) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = rpc(port, "session/chat/history", json{{"sessionId", session_id}});
    last = json::parse(answer.body, nullptr, false);
    if (last.is_object() && last["messages"].is_array())
      for (const auto& message : last["messages"])
        if (message.value("role", "") == "assistant" && message.value("content", "") == content &&
            message.value("status", "") != "streaming")
          return message;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no assistant message; last history: " << last.dump();
  return nullptr;
}

// Starts the daemon with the driver installed and pointed at `service`, sends "hi" in a new
// session and returns the assistant message whose content is `answer`.
json converse(const test::FakeOpenAiServer& service, const std::string& answer) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  write_data_dir(data_dir, service.base_url());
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

  json assistant = wait_for_assistant(port, session_id, answer);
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
  write_data_dir(data_dir, service.base_url());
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
  const json& messages = second.at("messages");
  ASSERT_GE(messages.size(), 2u);
  const json& call = messages[messages.size() - 2];
  EXPECT_EQ(call.at("role"), "assistant");
  EXPECT_EQ(call.at("tool_calls").at(0).at("function").at("name"), "_velquine_core_file_list") << call.dump();
  EXPECT_EQ(call.at("tool_calls").at(0).at("id"), "call_1");
  EXPECT_EQ(messages.back().at("role"), "tool");
  EXPECT_EQ(messages.back().at("tool_call_id"), "call_1");
}

}  // namespace
}  // namespace vq::app
