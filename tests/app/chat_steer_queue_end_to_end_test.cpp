// Black box: a running turn of the real daemon takes further input. The text model is a
// command-backed provider driver whose first answer takes a while; meanwhile a steer joins the
// running turn, queued items run one after the other as their own turns, a reorder reads its ids
// from the first id key present, and a queue frozen by a stopped turn starts its head item when it
// is resumed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/chat_answer.hpp"
#include "support/command_driver.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/ws_client.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "chat-steer-e2e-token";

class ChatSteerQueueEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data_dir = dir_.path() / "data";
    const std::string calls = (dir_.path() / "calls").string();
    // The first model call of the daemon's life takes 3 s; every later one answers at once.
    test::write_command_driver_data_dir(
        data_dir, "n=$(cat '" + calls + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" + calls +
                      "'\nif [ \"$n\" = 0 ]; then sleep 3; fi\nprintf '%s' '{\"type\":\"finish\",\"data\":\"stop\"}'");
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
    session_id_ = json::parse(rpc("session/chat/create", json::object()).body).value("sessionId", "");
    ASSERT_FALSE(session_id_.empty());
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->send_signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err();
  }

  test::HttpAnswer post(const std::string& path, const json& body) {
    return test::http_call(port_, {"POST", path,
                                   {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                                   body.dump()});
  }
  test::HttpAnswer rpc(const std::string& path, const json& body) { return post("/api/rpc/" + path, body); }
  // A Connect unary call of the chat service; the parsed answer.
  json connect(const std::string& method, json body) {
    body["sessionId"] = session_id_;
    const auto answer = post("/velquine.v1.ChatService/" + method, body);
    EXPECT_EQ(answer.status, 200u) << method << ": " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  void send(const std::string& text) {
    const auto sent = rpc("session/chat/send", json{{"sessionId", session_id_}, {"content", text}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    ASSERT_EQ(json::parse(sent.body, nullptr, false).value("status", ""), "started") << sent.body;
  }
  json history() {
    return json::parse(rpc("session/chat/history", json{{"sessionId", session_id_}}).body, nullptr, false);
  }
  // The history once `done` holds for it (20 s at most).
  json wait_history(const std::function<bool(const json&)>& done) {
    json last;
    for (int i = 0; i < 200; ++i) {
      last = history();
      if (last.is_object() && last["messages"].is_array() && done(last["messages"])) return last["messages"];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "history never reached the expected state: " << last.dump();
    return json::array();
  }
  static std::vector<std::string> contents(const json& messages, const std::string& role) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.value("role", "") == role) out.push_back(m.value("content", ""));
    return out;
  }
  // A running turn's provisional message never counts: only stored answers of ended turns.
  static bool completed_answer(const json& message) {
    return test::is_ended_answer(message) && message.value("status", "") == "completed";
  }
  static std::size_t completed_answers(const json& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += completed_answer(m);
    return n;
  }

  test::ScratchDir dir_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string session_id_;
};

// The next event of the session named `name` on the daemon's event socket; null when none came.
json next_event(test::WsClient& ws, const std::string& name) {
  for (;;) {
    const auto frame = ws.read();
    if (!frame) return nullptr;
    const json envelope = json::parse(*frame, nullptr, false);
    if (envelope.is_object() && envelope.value("event", "") == name)
      return json::parse(envelope.value("payloadJson", "null"), nullptr, false);
  }
}

TEST_F(ChatSteerQueueEndToEnd, SteerJoinsTheRunningTurn) {
  test::WsClient ws(port_, std::string("/ws?token=") + kToken);
  send("hi");
  const json steered = connect("SteerChat", {{"content", "also this"}, {"source", "  "}});
  EXPECT_EQ(steered.value("status", ""), "steered") << steered.dump();
  EXPECT_EQ(steered.value("steerId", "").rfind("steer-", 0), 0u) << steered.dump();
  // The pending steer shows the source as it was sent; the steer taken by the turn has none.
  EXPECT_EQ(next_event(ws, "steer_pending").value("source", json()), "  ");
  EXPECT_EQ(next_event(ws, "turn_steered").value("source", json("missing")), nullptr);
  const json messages = wait_history([](const json& m) {
    return !m.empty() && completed_answer(m.back()) && contents(m, "user").size() == 2;
  });
  EXPECT_EQ(contents(messages, "user"), (std::vector<std::string>{"hi", "also this"}));
  // Nothing went to the queue: the turn took the steer itself.
  EXPECT_TRUE(connect("GetQueueState", json::object())["items"].empty());
}

// A mode change that names no mode asks for the default one.
TEST_F(ChatSteerQueueEndToEnd, AModeChangeWithoutAModeIsOneByOne) {
  EXPECT_EQ(connect("SetQueueConsumptionMode", {{"mode", "continuous"}})["consumptionMode"], "continuous");
  const json state = connect("SetQueueConsumptionMode", json::object());
  EXPECT_EQ(state["consumptionMode"], "one_by_one") << state.dump();
  EXPECT_EQ(connect("GetQueueState", json::object())["mode"], "one_by_one");
}

TEST_F(ChatSteerQueueEndToEnd, QueuedItemsRunOneAfterTheOtherAsTheirOwnTurns) {
  connect("SetQueueConsumptionMode", {{"mode", "continuous"}});
  send("hi");
  for (const char* item : {"a", "b", "c"}) EXPECT_EQ(connect("EnqueueQueueItem", {{"content", item}})["content"], item);
  const auto refused = post("/velquine.v1.ChatService/EnqueueQueueItem",
                            json{{"sessionId", session_id_}, {"content", " "}, {"attachmentIds", {"att_", "x"}}});
  EXPECT_EQ(refused.status, 400u) << refused.body;
  const json messages = wait_history([](const json& m) { return completed_answers(m) == 4; });
  EXPECT_EQ(contents(messages, "user"), (std::vector<std::string>{"hi", "a", "b", "c"}));
  EXPECT_TRUE(connect("GetQueueState", json::object())["items"].empty());
}

// Blank input needs one id that can name an attachment; a queued item keeps every id it was
// given, also those that name none.
TEST_F(ChatSteerQueueEndToEnd, QueuedInputKeepsEveryAttachmentIdGiven) {
  const auto refused = post("/velquine.v1.ChatService/EnqueueQueueItem",
                            json{{"sessionId", session_id_}, {"content", "   "}, {"attachmentIds", {"att_", "x"}}});
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            json({{"code", "invalid_argument"}, {"message", "content or attachment is required"}}));
  EXPECT_TRUE(connect("GetQueueState", json::object())["items"].empty());

  const json ids{"att_", "x", "att_ab"};
  EXPECT_EQ(connect("EnqueueQueueItem", {{"content", "   "}, {"attachmentIds", ids}})["attachmentIds"], ids);
  EXPECT_EQ(connect("EnqueueQueueItem", {{"content", "hello"}, {"attachmentIds", {"x"}}})["attachmentIds"],
            json({"x"}));
  const json items = connect("GetQueueState", json::object())["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["attachmentIds"], ids);
  EXPECT_EQ(items[1]["attachmentIds"], json({"x"}));
}

// A reorder takes its ids from the first of "orderedIds", "ordered_ids" and "queueItemIds" that is
// present: when its value is no array the list is empty and the queue keeps its order, whatever a
// later key holds.
TEST_F(ChatSteerQueueEndToEnd, AReorderReadsTheFirstIdKeyPresent) {
  std::vector<std::string> ids;
  for (const char* item : {"a", "b", "c"})
    ids.push_back(connect("EnqueueQueueItem", {{"content", item}})["queueItemId"]);
  const std::string &a = ids[0], &b = ids[1], &c = ids[2];
  auto order = [](const json& state) {
    std::string out;
    for (const auto& item : state["items"]) out += item.value("content", "?");
    return out;
  };
  const struct {
    json request;
    const char* order;
  } rows[] = {
      {{{"orderedIds", {c}}}, "cab"},
      {{{"ordered_ids", {c}}}, "cab"},
      {{{"queueItemIds", {c, b}}}, "cba"},
      {{{"orderedIds", {5, c, nullptr}}}, "cab"},
      {{{"orderedIds", {c}}, {"ordered_ids", {b}}}, "cab"},
      {{{"orderedIds", nullptr}, {"ordered_ids", {c}}}, "abc"},
      {{{"orderedIds", c}, {"queueItemIds", {c}}}, "abc"},
      {{{"ordered_ids", json::object()}, {"queueItemIds", {c}}}, "abc"},
      {json::object(), "abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.dump());
    ASSERT_EQ(order(connect("ReorderQueueItems", {{"orderedIds", {a, b, c}}})), "abc");
    EXPECT_EQ(order(connect("ReorderQueueItems", row.request)), row.order);
    EXPECT_EQ(order(connect("GetQueueState", json::object())), row.order);
  }
}

TEST_F(ChatSteerQueueEndToEnd, ResumingAQueueFrozenByAStopStartsItsHeadItem) {
  send("hi");
  connect("EnqueueQueueItem", {{"content", "after the stop"}});
  EXPECT_EQ(connect("StopChat", json::object()).value("success", false), true);
  json state;
  for (int i = 0; i < 100; ++i) {
    state = connect("GetQueueState", json::object());
    if (state.value("frozen", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state.value("frozenReason", json()), "turn_stopped") << state.dump();
  ASSERT_EQ(state["items"].size(), 1u) << state.dump();
  EXPECT_EQ(state["items"][0]["status"], "pending");

  const json resumed = connect("ResumeQueue", json::object());
  EXPECT_FALSE(resumed.value("frozen", true)) << resumed.dump();
  const json messages = wait_history([](const json& m) { return completed_answers(m) == 1; });
  EXPECT_EQ(contents(messages, "user"), (std::vector<std::string>{"hi", "after the stop"}));
  for (int i = 0; i < 50 && !connect("GetQueueState", json::object())["items"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(connect("GetQueueState", json::object())["items"].empty());
}

TEST_F(ChatSteerQueueEndToEnd, ResumeWhileATurnRunsLeavesTheQueueToThatTurnsEnd) {
  send("hi");
  connect("EnqueueQueueItem", {{"content", "next"}});
  const json resumed = connect("ResumeQueue", json::object());
  EXPECT_FALSE(resumed.value("frozen", true)) << resumed.dump();
  ASSERT_EQ(resumed["items"].size(), 1u) << resumed.dump();
  EXPECT_EQ(resumed["items"][0]["status"], "pending");
  const json messages = wait_history([](const json& m) { return completed_answers(m) == 2; });
  EXPECT_EQ(contents(messages, "user"), (std::vector<std::string>{"hi", "next"}));
}

}  // namespace
}  // namespace vq::app
