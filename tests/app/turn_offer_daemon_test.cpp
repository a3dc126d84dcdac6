// Black box: what a turn sends the model through the real daemon and the bundled driver. The
// second turn of a session carries the first exchange and its own question once each, and a tool
// switched off through the settings route between the turns is no longer offered; a third turn
// carries both exchanges before its question.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "turn-offer-token";

std::set<std::string> offered_tools(const json& body) {
  std::set<std::string> names;
  for (const auto& t : body.value("tools", json::array())) names.insert(t["function"].value("name", ""));
  return names;
}

// The conversation of a request without its system prompt, as "role: content" lines.
std::vector<std::string> conversation(const json& body) {
  std::vector<std::string> lines;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "system") continue;
    lines.push_back(m.value("role", "") + ": " + (m["content"].is_string() ? m["content"].get<std::string>() : ""));
  }
  return lines;
}

TEST(TurnOfferDaemon, TheNextTurnSendsTheWholeHistoryAndTheToolsOfItsStart) {
  test::ScratchDir dir;
  test::FakeOpenAiServer service;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon(test::DaemonProcess::Options{
      {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
      {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
      dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const auto created = test::post_json(port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << created.body;

  service.push_answer(test::FakeChatAnswer::streamed_text({"one"}));
  const auto first = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                     json{{"sessionId", session}, {"content", "first question"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session, "one").is_object());

  // A tool the first turn offered is switched off before the second turn starts.
  const auto bodies_before = service.chat_bodies();
  ASSERT_EQ(bodies_before.size(), 1u);
  const std::set<std::string> first_tools = offered_tools(json::parse(bodies_before[0]));
  const auto listing = std::find_if(first_tools.begin(), first_tools.end(),
                                    [](const std::string& n) { return n.ends_with("file_list"); });
  ASSERT_NE(listing, first_tools.end()) << json(first_tools).dump();
  const auto saved = test::post_json(port, kToken, "/api/rpc/space/settings/update",
                                     json{{"toolPolicy", {{"disabledTools", {"@velquine.core:file.list"}}}}});
  ASSERT_EQ(saved.status, 200u) << saved.body;

  service.push_answer(test::FakeChatAnswer::streamed_text({"two"}));
  const auto second = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                      json{{"sessionId", session}, {"content", "second question"}});
  ASSERT_EQ(second.status, 200u) << second.body;
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session, "two").is_object());

  const auto bodies = service.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json body = json::parse(bodies[1]);
  EXPECT_EQ(conversation(body), (std::vector<std::string>{"user: first question", "assistant: one",
                                                          "user: second question"}));
  std::set<std::string> expected = first_tools;
  expected.erase(*listing);
  EXPECT_EQ(offered_tools(body), expected);

  // A third turn reads the rows the second already decoded, and the new ones, each once.
  service.push_answer(test::FakeChatAnswer::streamed_text({"three"}));
  const auto third = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                     json{{"sessionId", session}, {"content", "third question"}});
  ASSERT_EQ(third.status, 200u) << third.body;
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session, "three").is_object());
  const auto all = service.chat_bodies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(conversation(json::parse(all[2])),
            (std::vector<std::string>{"user: first question", "assistant: one", "user: second question",
                                      "assistant: two", "user: third question"}));
}

}  // namespace
}  // namespace vq::app
