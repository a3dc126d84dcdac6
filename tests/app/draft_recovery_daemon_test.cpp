// Black box: the daemon repairs a turn left running by the previous process when it starts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "domain/session/session_draft.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

// Starts the daemon on the data directory, waits for readiness, stops it with SIGTERM and
// returns what it printed on standard error.
std::string run_daemon_once(const std::string& data_dir) {
  test::DaemonProcess daemon({{"--data-dir", data_dir, "--port", "0"}, {}, {}});
  EXPECT_TRUE(daemon.wait_for_line("VELQUINE_DAEMON_READY http://")) << daemon.err();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  return daemon.err();
}

TEST(DraftRecoveryDaemon, AnInterruptedTurnIsRepairedAtStartOnce) {
  test::ScratchDir dir;
  const std::string data_dir = dir.path().string();
  session::SessionDbLocation location{data_dir, std::nullopt};
  std::string sid;
  std::string other;
  {
    session::SqliteSessionStore sessions(location);
    sid = sessions.create_session("chat", std::string("agt_a")).id;
    other = sessions.create_session("other", std::string("agt_a")).id;
    session::TurnRecord turn{"turn_1", sid, "running", 1000, std::nullopt, std::nullopt};
    sessions.create_turn(turn);
    SessionDraft draft;
    draft.sessionId = sid;
    draft.turnId = "turn_1";
    draft.agentId = "agt_a";
    draft.parts = {DraftPart::text_part("He"), DraftPart::reasoning("x"), DraftPart::text_part("llo")};
    draft.startedAtUnixMs = 2000;
    draft.updatedAtUnixMs = 2500;
    session::persist_draft_row(location, draft);
    // A row whose payload names another turn than the row does.
    draft.sessionId = other;
    session::persist_draft_row(location, draft);
    auto conn = session::open_session_db_connection(session::agent_session_db_path(data_dir, "agt_a"));
    conn->execute("UPDATE session_drafts SET turn_id = 'turn_other' WHERE session_id = ?1", other);
  }

  const auto first = run_daemon_once(data_dir);
  EXPECT_NE(first.find("[session_drafts] restored 1 in-flight draft(s) from " + data_dir + "\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("[session_drafts] ignoring draft with mismatched identity in " +
                       session::agent_session_db_path(data_dir, "agt_a") + ": " + other + "\n"),
            std::string::npos)
      << first;

  session::SqliteSessionStore sessions(location);
  auto turn = sessions.get_turn(sid, "turn_1");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, "interrupted");
  ASSERT_TRUE(turn->completed_at_unix_ms);
  auto messages = sessions.list_session_messages(sid);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "draft-turn_1");
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[0].content, "Hello");
  auto meta = nlohmann::json::parse(messages[0].metadata_json.value_or("null"));
  EXPECT_EQ(meta["streaming"], true);
  EXPECT_EQ(meta["thought"], "x");
  ASSERT_EQ(meta["orderedParts"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(meta["orderedParts"][i]["partIndex"], i);

  const auto second = run_daemon_once(data_dir);
  EXPECT_EQ(second.find("[session_drafts] restored"), std::string::npos) << second;
  EXPECT_EQ(sessions.list_session_messages(sid).size(), 1u);
  EXPECT_EQ(sessions.get_turn(sid, "turn_1")->completed_at_unix_ms, turn->completed_at_unix_ms);
}

// Killed between creating a turn and writing its first draft: no draft to recover from, but the
// turn can never finish; a settings temporary of the same moment is left behind too.
TEST(DraftRecoveryDaemon, ATurnWithoutADraftIsInterruptedAndStaleTemporariesGo) {
  test::ScratchDir dir;
  const std::string data_dir = dir.path().string();
  session::SessionDbLocation location{data_dir, std::nullopt};
  std::string sid;
  {
    session::SqliteSessionStore sessions(location);
    sid = sessions.create_session("chat", std::string("agt_a")).id;
    sessions.create_turn(session::TurnRecord{"turn_1", sid, "in_progress", 1000, std::nullopt, std::nullopt});
    session::StoredSessionMessage user;
    user.id = "msg_u1";
    user.session_id = sid;
    user.turn_id = "turn_1";
    user.role = "user";
    user.content = "hello";
    user.created_at_unix_ms = 1000;
    sessions.append_message(user);
  }
  std::filesystem::create_directories(dir.path() / "core");
  for (const char* name : {"core/models.json.tmp", "core/.tools.json.txn.42.1234567"})
    std::ofstream(dir.path() / name) << "{";
  std::ofstream(dir.path() / "core" / "notes.tmp.json") << "{}";

  test::DaemonProcess daemon({{"--data-dir", data_dir, "--port", "0"}, {}, {}});
  const auto port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto history = test::http_call(port, {"POST", "/api/rpc/session/chat/history", {}, R"({"sessionId":")" + sid + "\"}"});
  ASSERT_EQ(history.status, 200u) << history.body;
  const auto page = nlohmann::json::parse(history.body);
  EXPECT_NE(page.dump().find(R"("status":"interrupted")"), std::string::npos) << history.body;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();

  session::SqliteSessionStore sessions(location);
  EXPECT_EQ(sessions.get_turn(sid, "turn_1")->status, "interrupted");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "core/models.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "core/.tools.json.txn.42.1234567"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "core/notes.tmp.json"));
}

}  // namespace
}  // namespace vq::app
