// Black box: what a turn sends the model through the real daemon and the bundled driver. The
// second turn of a session carries the first exchange and its own question once each, and a tool
// switched off through the settings route between the turns is no longer offered; a third turn
// carries both exchanges before its question. Whatever the daemon keeps from turn to turn, each
// change is seen by the very next turn: a tool switched off through the route or on again by an
// edit of the settings file, an agent profile edited, an MCP server registered and removed. A
// queued item's own model stays the session's for the next queued item.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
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

// The daemon with the bundled driver over a scripted model service, in a folder of its own.
struct OfferDaemon {
  test::ScratchDir dir;
  test::FakeOpenAiServer service;
  fs::path data_dir = fs::canonical(dir.path()) / "data";
  std::unique_ptr<test::DaemonProcess> daemon;
  std::uint16_t port = 0;

  OfferDaemon() {
    test::write_openai_driver_data_dir(data_dir, service.base_url());
    daemon = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
        dir.path()});
    port = test::wait_ready_port(*daemon);
  }
};

TEST(TurnOfferDaemon, TheNextTurnSendsTheWholeHistoryAndTheToolsOfItsStart) {
  OfferDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  auto& service = d.service;
  const std::uint16_t port = d.port;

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

std::string system_prompt(const json& body) {
  for (const auto& m : body.value("messages", json::array()))
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
  return {};
}

bool offers_file_list(const json& body) {
  const auto names = offered_tools(body);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("file_list"); });
}

TEST(TurnOfferDaemon, EachChangeIsSeenByTheVeryNextTurn) {
  OfferDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  auto& service = d.service;
  const fs::path& data_dir = d.data_dir;
  const std::uint16_t port = d.port;
  auto post = [&](const std::string& target, const json& body) {
    const auto reply = test::post_json(port, kToken, target, body);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
  };
  json agent{{"id", "agt_alpha"}, {"likeness", "robot"}, {"name", "阿尔法"}, {"model", ""},
             {"systemPrompt", "你是第一版人设。"}};
  post("/api/agents/save", json{{"agent", agent}});
  const std::string session = post("/api/agents/session", json{{"agentId", "agt_alpha"}}).value("sessionId", "");
  ASSERT_FALSE(session.empty());

  int turns = 0;
  std::size_t requests = 0;
  // One turn, its last request; with `search`, the model first calls tool.search with it (the
  // call "search-<turn>").
  auto turn = [&](const std::optional<json>& search = std::nullopt) -> json {
    const std::string answer = "answer " + std::to_string(++turns);
    if (search) {
      service.push_answer(
          test::FakeChatAnswer::calling({test::tool_search_call("search-" + std::to_string(turns), *search)}));
      ++requests;
    }
    service.push_answer(test::FakeChatAnswer::streamed_text({answer}));
    ++requests;
    post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "question " + std::to_string(turns)}});
    EXPECT_TRUE(test::wait_for_assistant(port, kToken, session, answer).is_object()) << answer;
    const auto bodies = service.chat_bodies();
    EXPECT_EQ(bodies.size(), requests);
    return bodies.empty() ? json() : json::parse(bodies.back());
  };

  const json first = turn();
  EXPECT_TRUE(offers_file_list(first));
  EXPECT_NE(system_prompt(first).find("你是第一版人设。"), std::string::npos) << system_prompt(first);
  // Twice the same: what is kept is offered alike.
  const json again = turn();
  EXPECT_EQ(offered_tools(again), offered_tools(first));
  EXPECT_EQ(system_prompt(again), system_prompt(first));

  post("/api/rpc/space/settings/update", json{{"toolPolicy", {{"disabledTools", {"@velquine.core:file.list"}}}}});
  const json switched_off = turn();
  EXPECT_FALSE(offers_file_list(switched_off));

  // Switched on again by an edit of the settings file itself.
  const fs::path models = data_dir / "core" / "models.json";
  std::stringstream text;
  text << std::ifstream(models).rdbuf();
  json document = json::parse(text.str());
  ASSERT_TRUE(document.contains("toolPolicy")) << document.dump();
  document.erase("toolPolicy");
  std::ofstream(models, std::ios::trunc) << document.dump(2);
  const json switched_on = turn();
  EXPECT_TRUE(offers_file_list(switched_on));
  EXPECT_EQ(offered_tools(switched_on), offered_tools(first));

  agent["systemPrompt"] = "你是第二版人设。";
  post("/api/agents/save", json{{"agent", agent}});
  const json edited = turn();
  EXPECT_NE(system_prompt(edited).find("你是第二版人设。"), std::string::npos) << system_prompt(edited);
  EXPECT_EQ(system_prompt(edited).find("你是第一版人设。"), std::string::npos);

  // An MCP server registered, then removed: the very next turn finds its tools with tool.search
  // (they are never offered at the top level), and the turn after the removal does not.
  auto offers_mcp_echo = [](const json& body) {
    const auto names = offered_tools(body);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == "mcp__fake__echo"; });
  };
  // Whether this turn's search result lists the server's tool.
  auto finds_mcp_echo = [&](const json& body) {
    for (const auto& m : body.value("messages", json::array()))
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "search-" + std::to_string(turns))
        return m.dump().find("mcp__fake__echo") != std::string::npos;
    ADD_FAILURE() << "no search result in " << body.dump();
    return false;
  };
  const json search{{"query", "mcp__fake"}};
  EXPECT_FALSE(finds_mcp_echo(turn(search)));
  post("/api/rpc/mcp/server/register",
       json{{"name", "fake"}, {"command", vq::test::fake_mcp_server()}, {"args", {"normal"}}});
  const json with_server = turn(search);
  EXPECT_TRUE(finds_mcp_echo(with_server)) << with_server.dump();
  EXPECT_FALSE(offers_mcp_echo(with_server));
  post("/api/rpc/mcp/server/remove", json{{"name", "fake"}});
  const json without_server = turn(search);
  EXPECT_FALSE(finds_mcp_echo(without_server));
  EXPECT_EQ(offered_tools(without_server), offered_tools(first));
}

// A queued item that names its own model leaves that model to the session: the next queued item,
// which names none, runs on it as well.
TEST(TurnOfferDaemon, AQueuedTurnsOwnModelCarriesOnToTheNextQueuedTurn) {
  OfferDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const auto created = test::post_json(d.port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << created.body;
  auto connect = [&](const std::string& method, json body) {
    body["sessionId"] = session;
    const auto answer = test::post_json(d.port, kToken, "/velquine.v1.ChatService/" + method, body);
    EXPECT_EQ(answer.status, 200u) << method << ": " << answer.body;
  };
  connect("SetQueueConsumptionMode", {{"mode", "continuous"}});
  auto slow = test::FakeChatAnswer::streamed_text({"first ", "answer"});
  slow.chunk_delay = std::chrono::milliseconds(1000);  // the queue fills while it streams
  d.service.push_answer(slow);
  const auto sent = test::post_json(d.port, kToken, "/api/rpc/session/chat/send",
                                    json{{"sessionId", session}, {"content", "hi"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  connect("EnqueueQueueItem",
          {{"content", "a"}, {"modelId", "m2"}, {"providerInstanceId", "local-llm"}, {"wireProtocol", "openai-compatible"}});
  connect("EnqueueQueueItem", {{"content", "b"}});

  std::vector<std::string> bodies;
  for (int i = 0; i < 200 && (bodies = d.service.chat_bodies()).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<std::string> models;
  for (const auto& b : bodies) models.push_back(json::parse(b).value("model", ""));
  EXPECT_EQ(models, (std::vector<std::string>{"fake-model", "m2", "m2"}));
}

}  // namespace
}  // namespace vq::app
