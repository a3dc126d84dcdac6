// Black box: what a reader of a conversation sees of a turn, through the real daemon and the
// bundled driver. While a turn streams, the first history page (RPC and Connect) ends with the
// turn's draft as one provisional assistant message that grows with the answer; an older page
// never shows it, and the stored answer takes its place. The stored answer says what its system
// prompt and its tool definitions cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
constexpr const char* kToken = "turn-history-token";

struct HistoryDaemon {
  test::ScratchDir dir;
  test::FakeOpenAiServer service;
  fs::path data_dir = fs::canonical(dir.path()) / "data";
  std::unique_ptr<test::DaemonProcess> daemon;
  std::uint16_t port = 0;

  HistoryDaemon() {
    test::write_openai_driver_data_dir(data_dir, service.base_url());
    daemon = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
        dir.path()});
    port = test::wait_ready_port(*daemon);
  }

  json post(const std::string& target, const json& body) {
    const auto answer = test::post_json(port, kToken, target, body);
    EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  std::string new_session() { return post("/api/rpc/session/chat/create", json::object()).value("sessionId", ""); }
  std::string send(const std::string& session, const std::string& content) {
    return post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", content}}).value("turnId", "");
  }
};

// The messages of a history page whose id starts with "draft-".
std::vector<json> drafts_of(const json& page) {
  std::vector<json> out;
  for (const auto& m : page.value("messages", json::array()))
    if (m.value("id", "").starts_with("draft-")) out.push_back(m);
  return out;
}

TEST(TurnHistoryDaemon, TheFirstPageEndsWithTheStreamingTurnsDraft) {
  HistoryDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const std::string session = d.new_session();
  ASSERT_FALSE(session.empty());
  d.service.push_answer(test::FakeChatAnswer::streamed_text({"one"}));
  d.send(session, "first question");
  ASSERT_TRUE(test::wait_for_assistant(d.port, kToken, session, "one").is_object());

  const std::string answer = "Hello world, slowly!";
  auto slow = test::FakeChatAnswer::streamed_text({"Hello", " world", ",", " slowly", "!"});
  slow.chunk_delay = std::chrono::milliseconds(400);
  d.service.push_answer(slow);
  const std::string turn = d.send(session, "second question");
  ASSERT_FALSE(turn.empty());

  struct Face {
    const char* path;
    std::set<std::string> contents;  // of the draft messages seen
  } faces[] = {{"/api/rpc/session/chat/history", {}}, {"/velquine.v1.ChatService/GetSessionHistory", {}}};
  bool older_page_checked = false;
  bool ended = false;  // the turn's answer is stored
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (auto& face : faces) {
      const json page = d.post(face.path, json{{"sessionId", session}});
      for (const auto& m : page.value("messages", json::array()))
        ended |= m.value("turnId", "") == turn && m.value("role", "") == "assistant" &&
                 !m.value("id", "").starts_with("draft-");
      const auto drafts = drafts_of(page);
      ASSERT_LE(drafts.size(), 1u) << page.dump();
      if (drafts.empty()) continue;
      const json& draft = drafts[0];
      // The provisional message closes the page and stands for the running turn.
      EXPECT_EQ(page["messages"].back(), draft);
      EXPECT_EQ(draft.value("id", ""), "draft-" + turn);
      EXPECT_EQ(draft.value("turnId", ""), turn);
      EXPECT_EQ(draft.value("role", ""), "assistant");
      EXPECT_FALSE(draft.contains("status")) << draft.dump();
      const json meta = json::parse(draft.value("metadataJson", "null"), nullptr, false);
      EXPECT_EQ(meta.value("streaming", false), true) << draft.dump();
      const std::string content = draft.value("content", "");
      EXPECT_TRUE(answer.starts_with(content)) << content;
      if (!content.empty()) face.contents.insert(content);

      if (!older_page_checked) {
        // Newest first: the second question and the draft; the page before it has no draft.
        const json newest = d.post(face.path, json{{"sessionId", session}, {"limit", 1}});
        ASSERT_EQ(newest["messages"].size(), 2u) << newest.dump();
        EXPECT_EQ(newest["messages"][0].value("content", ""), "second question");
        ASSERT_TRUE(newest["nextCursor"].is_string()) << newest.dump();
        const json older =
            d.post(face.path, json{{"sessionId", session}, {"limit", 1}, {"beforeCursor", newest["nextCursor"]}});
        ASSERT_EQ(older["messages"].size(), 1u) << older.dump();
        EXPECT_EQ(older["messages"][0].value("content", ""), "one");
        older_page_checked = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(older_page_checked);
  // The draft grows with the answer: a page read earlier is not served again unchanged.
  for (const auto& face : faces) EXPECT_GE(face.contents.size(), 2u) << face.path;

  for (const auto& face : faces) {
    const json page = d.post(face.path, json{{"sessionId", session}});
    EXPECT_TRUE(drafts_of(page).empty()) << page.dump();
    std::size_t answers = 0;
    for (const auto& m : page["messages"])
      answers += m.value("turnId", "") == turn && m.value("role", "") == "assistant";
    EXPECT_EQ(answers, 1u) << page.dump();
  }
}

// Unicode scalar values of UTF-8 text.
std::uint64_t scalar_count(const std::string& text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(TurnHistoryDaemon, TheStoredAnswerCountsItsSystemPromptAndTools) {
  HistoryDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const std::string session = d.new_session();
  d.service.push_answer(test::FakeChatAnswer::streamed_text({"figures"}));
  d.send(session, "how much does this cost?");
  const json stored = test::wait_for_assistant(d.port, kToken, session, "figures");
  ASSERT_TRUE(stored.is_object());
  const json meta = json::parse(stored.value("metadataJson", "null"), nullptr, false);
  ASSERT_TRUE(meta.is_object()) << stored.dump();

  const auto bodies = d.service.chat_bodies();  // one, or more when a slow answer was retried
  ASSERT_FALSE(bodies.empty());
  const json request = json::parse(bodies[0]);
  std::string system_prompt;
  for (const auto& m : request["messages"])
    if (m.value("role", "") == "system") system_prompt = m.value("content", "");
  ASSERT_FALSE(system_prompt.empty());
  ASSERT_FALSE(request.value("tools", json::array()).empty());

  EXPECT_EQ(meta.value("systemTokens", std::uint64_t{0}), std::max<std::uint64_t>(8, scalar_count(system_prompt) / 3))
      << meta.dump();
  // The definitions as the daemon writes them are longer than the driver's names alone.
  std::uint64_t names = 0;
  for (const auto& t : request["tools"]) names += t["function"].value("name", "").size();
  EXPECT_GT(meta.value("toolTokens", std::uint64_t{0}), names / 3) << meta.dump();
  EXPECT_EQ(meta.value("referenceTokens", std::uint64_t{1}), 0u);
  EXPECT_GT(meta.value("currentUserTokens", std::uint64_t{0}), 0u);
}

}  // namespace
}  // namespace vq::app
