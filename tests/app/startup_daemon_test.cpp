// Black box: what the daemon does after its readiness line instead of before it. A stored
// session whose last prompt was large and which has been idle for long is compacted by the
// idle-compaction loop, whose stored sizes are now read after readiness; the attachment store's
// stale temporaries are swept after readiness too; the daemon answers at once meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "infra/sqlite_session_repository/session_store.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kStartupToken = "startup-token";

// A 40000-token window: a cold idle session is compacted from 35% of it (14000 tokens).
void write_strategy(const fs::path& data_dir) {
  const fs::path models = data_dir / "core" / "models.json";
  json settings = json::parse(test::read_text(models));
  settings["contextStrategy"] = {{"defaultContextWindowTokens", 40000}, {"reserveOutputTokens", 0},
                                 {"safetyBufferTokens", 0},            {"hardWatermarkPercent", 98},
                                 {"protectedTailTokens", 2000}};
  test::write_text(models, settings.dump());
}

// Six finished turns of a year ago, each a 15000-character request (5000 tokens) and a short
// answer; the last answer reports a 30000-token prompt. Returns the session id.
std::string store_idle_session(const fs::path& data_dir) {
  session::SqliteSessionStore sessions(session::SessionDbLocation{data_dir.string(), std::nullopt});
  const std::string id = sessions.create_session("idle for a year", std::nullopt).id;
  const std::int64_t base = 1'700'000'000'000;
  for (int i = 0; i < 6; ++i) {
    const std::string turn = "turn-idle-" + std::to_string(i);
    const std::int64_t at = base + i * 10;
    sessions.create_turn(session::TurnRecord{turn, id, "completed", at, at + 5, std::nullopt});
    std::string text = "Request " + std::to_string(i) + ": ";
    while (text.size() < 15000) text += "please keep working on part " + std::to_string(i) + " of the plan. ";
    session::StoredSessionMessage request;
    request.id = "msg-idle-" + std::to_string(i) + "-u";
    request.session_id = id;
    request.turn_id = turn;
    request.role = "user";
    request.content = text;
    request.created_at_unix_ms = at + 1;
    sessions.append_message(request);
    session::StoredSessionMessage answer = request;
    answer.id = "msg-idle-" + std::to_string(i) + "-a";
    answer.role = "assistant";
    answer.content = "answer " + std::to_string(i);
    answer.metadata_json =
        json{{"modelId", "local-model"}, {"providerName", "local-llm"}, {"lastPromptTokens", 5000 * (i + 1)}}.dump();
    answer.created_at_unix_ms = at + 4;
    sessions.append_message(answer);
  }
  return id;
}

json compactions_of(std::uint16_t port, const std::string& session_id) {
  const auto listed = test::http_call(port, {"GET", "/api/v1/sessions/compactions?sessionId=" + session_id,
                                             {{"authorization", std::string("Bearer ") + kStartupToken}}, ""});
  EXPECT_EQ(listed.status, 200u) << listed.body;
  return json::parse(listed.body, nullptr, false);
}

TEST(StartupDaemon, AStoredIdleSessionIsCompactedByTheLoopThatStartsAfterReadiness) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  // No model is called: a cold idle compaction folds the old turns without a summary.
  test::write_openai_driver_data_dir(data_dir, "http://127.0.0.1:9/v1");
  write_strategy(data_dir);
  const std::string session_id = store_idle_session(data_dir);
  // An upload a killed daemon left half received, and one "newer than this start" (as an upload
  // the new daemon receives would be): the sweep after readiness takes only the first.
  const fs::path stale_upload = data_dir / "attachments" / ".upload-Stale1";
  const fs::path live_upload = data_dir / "attachments" / ".upload-Live01";
  test::write_text(stale_upload, "partial");
  test::write_text(live_upload, "receiving");
  fs::last_write_time(stale_upload, fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::last_write_time(live_upload, fs::file_time_type::clock::now() + std::chrono::hours(1));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kStartupToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  // Asked right after readiness: the session and its history are there whatever the seed does.
  const auto history = test::post_json(port, kStartupToken, "/api/rpc/session/chat/history", json{{"sessionId", session_id}});
  ASSERT_EQ(history.status, 200u) << history.body;
  EXPECT_EQ(json::parse(history.body)["messages"].size(), 12u) << history.body.substr(0, 300);

  json list;
  for (int attempt = 0; attempt < 300; ++attempt) {
    list = compactions_of(port, session_id);
    if (list.is_object() && list.contains("records") && !list["records"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(list.is_object() && list.contains("records")) << list.dump();
  ASSERT_EQ(list["records"].size(), 1u) << list.dump() << daemon.err();
  const json& audit = list["records"][0]["audit"];
  EXPECT_EQ(audit.value("triggerKind", ""), "idle-cold") << list.dump();
  EXPECT_GT(audit.value("evictedCount", 0), 0) << list.dump();

  for (int attempt = 0; attempt < 100 && fs::exists(stale_upload); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(stale_upload));
  EXPECT_TRUE(fs::exists(live_upload));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// The tool limits are read twice at start, for the services start-up wires and for the tool sets'
// own record, and each read reports its own "[tool_limits]" lines.
TEST(StartupDaemon, EachReadOfTheToolLimitsReportsItsOwnLines) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::write_text(data / "core" / "tools.json", R"({"max_timeout_ms": 0})");
  test::DaemonProcess daemon({{"--data-dir", data.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"HOME", dir.path().string()}},
                              dir.path()});
  ASSERT_NE(test::wait_ready_port(daemon), 0) << daemon.err();
  daemon.send_signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), 0) << daemon.err();
  const auto lines_with = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = daemon.err().find(text); at != std::string::npos; at = daemon.err().find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines_with("[tool_limits] ignoring invalid 'max_timeout_ms'=0; using 600000ms"), 2u) << daemon.err();
  EXPECT_EQ(lines_with("[tool_limits] effective default=120000ms max=600000ms source=" +
                       (data / "core" / "tools.json").string() + "\n"),
            2u)
      << daemon.err();
}

}  // namespace
}  // namespace vq::app
