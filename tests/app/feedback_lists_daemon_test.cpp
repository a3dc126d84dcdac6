// Black box: the feedback lists under concurrent change. Resolutions racing a model's feedback
// calls lose no filed entry, and resolutions of distinct entries at once each stay resolved:
// every read-change-write of a list holds that list's one lock and writes through a temporary
// of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_answer.hpp"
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
constexpr const char* kFeedbackListsToken = "feedback-lists-token";

json shared_feedback_list(const fs::path& data_dir) { return json::parse(test::read_text(data_dir / "core/capability_proposals.json")); }

const json* feedback_entry_of(const json& list, const std::string& id) {
  for (const auto& e : list)
    if (e.is_object() && e.value("feedbackId", "") == id) return &e;
  return nullptr;
}

test::HttpAnswer resolve_feedback_entry(std::uint16_t port, const std::string& id, const std::string& resolution) {
  return test::post_json(port, kFeedbackListsToken, "/api/v1/feedback/resolve", json{{"feedbackId", id}, {"resolution", resolution}});
}

test::DaemonProcess start_feedback_daemon(const test::ScratchDir& dir, const fs::path& data_dir) {
  return test::DaemonProcess({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kFeedbackListsToken}, {"HOME", dir.path().string()}},
                              dir.path()});
}

TEST(FeedbackListsDaemon, ResolutionsRacingFeedbackCallsLoseNoFiledEntry) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::DaemonProcess daemon = start_feedback_daemon(dir, data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = test::post_json(port, kFeedbackListsToken, "/api/rpc/session/chat/create", json::object());
  const std::string session = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << created.body;

  // Resolves whatever the shared list shows unresolved, over and over, while the turns file.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<std::string, unsigned> answered;  // id -> status of its last resolution
  std::vector<std::string> failures;
  std::thread resolver([&] {
    while (!done.load()) {
      // Paced, so the turns it races keep their share of a small machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      try {
        const auto listed = test::http_call(
            port, {"GET", "/api/v1/feedback/list?limit=200", {{"authorization", "Bearer " + std::string(kFeedbackListsToken)}}, ""});
        const json page = json::parse(listed.body, nullptr, false);
        if (!page.is_object() || !page["items"].is_array()) continue;
        for (const auto& item : page["items"]) {
          const std::string id = item.value("feedbackId", "");
          if (id.empty() || item.value("status", "") == "resolved") continue;
          const auto answer = resolve_feedback_entry(port, id, "fixed " + id);
          const std::lock_guard lock(mu);
          answered[id] = answer.status;
          if (answer.status != 200) failures.push_back(std::to_string(answer.status) + " " + answer.body);
        }
      } catch (const std::exception& e) {
        const std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    }
  });

  constexpr int kRounds = 5;
  constexpr int kCallsPerRound = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<test::FakeToolCall> calls;
    for (int i = 0; i < kCallsPerRound; ++i) {
      const json args{{"title", "t" + std::to_string(i)}, {"problem", "p"}, {"toolName", "file.read"}};
      calls.push_back({"c" + std::to_string(round) + "_" + std::to_string(i), test::wire_name("@velquine.core:feedback"),
                       {args.dump()}});
    }
    service.push_answer(test::FakeChatAnswer::calling(calls));
    service.push_answer(test::FakeChatAnswer::streamed_text({"round " + std::to_string(round)}));
    const auto sent = test::post_json(port, kFeedbackListsToken, "/api/rpc/session/chat/send",
                                      json{{"sessionId", session}, {"content", "file " + std::to_string(round)}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    ASSERT_TRUE(test::wait_for_assistant(port, kFeedbackListsToken, session, "round " + std::to_string(round), std::chrono::seconds(120))
                    .is_object())
        << daemon.err();
  }
  done = true;
  resolver.join();

  // Every id the tool answered with, as the model got it back.
  std::set<std::string> filed;
  const std::regex id_shape("feedback_[0-9a-f]{32}");
  for (const auto& body : service.chat_bodies()) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed["messages"].is_array()) continue;
    for (const auto& m : parsed["messages"]) {
      if (m.value("role", "") != "tool" || !m["content"].is_string()) continue;
      const std::string text = m["content"];
      for (std::sregex_iterator it(text.begin(), text.end(), id_shape), end; it != end; ++it) filed.insert(it->str());
    }
  }
  EXPECT_EQ(filed.size(), static_cast<std::size_t>(kRounds * kCallsPerRound));
  const json list = shared_feedback_list(data_dir);
  for (const auto& id : filed) EXPECT_NE(feedback_entry_of(list, id), nullptr) << id << " was filed but is not listed";
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::size_t resolved = 0;
  for (const auto& [id, status] : answered) {
    if (status != 200) continue;
    const json* e = feedback_entry_of(list, id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->value("status", ""), "resolved") << id;
    EXPECT_EQ(e->value("resolution", ""), "fixed " + id);
    ++resolved;
  }
  EXPECT_GT(resolved, 0u);
  for (const auto& e : fs::directory_iterator(data_dir / "core"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(FeedbackListsDaemon, ResolutionsOfDistinctEntriesAtOnceAllStay) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  json seeded = json::array();
  for (int i = 0; i < kThreads * kPerThread; ++i)
    seeded.push_back({{"feedbackId", "fb-" + std::to_string(i)}, {"createdAtUnixMs", i + 1}, {"title", "T"}});
  test::write_text(data_dir / "core/capability_proposals.json", seeded.dump(2));
  test::DaemonProcess daemon = start_feedback_daemon(dir, data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  std::atomic<int> ready{0};
  std::vector<std::vector<unsigned>> statuses(kThreads);
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kPerThread; ++k) {
        const std::string id = "fb-" + std::to_string(t * kPerThread + k);
        const auto answer = resolve_feedback_entry(port, id, "done " + id);
        statuses[t].push_back(answer.status);
        if (answer.status != 200) bodies[t] = answer.body;
      }
    });
  }
  for (auto& t : threads) t.join();

  const json list = shared_feedback_list(data_dir);
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      const std::string id = "fb-" + std::to_string(t * kPerThread + k);
      EXPECT_EQ(statuses[t][k], 200u) << id << ": " << bodies[t];
      const json* e = feedback_entry_of(list, id);
      ASSERT_NE(e, nullptr) << id;
      EXPECT_EQ(e->value("status", ""), "resolved") << id;
      EXPECT_EQ(e->value("resolution", ""), "done " + id) << id;
    }
  }
  for (const auto& e : fs::directory_iterator(data_dir / "core"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace vq::app
