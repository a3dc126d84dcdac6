#include <gtest/gtest.h>

#include <filesystem>

#include "app/recovery.hpp"
#include "common/util/time.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using vq::SessionDraft;
using session::StoredSessionMessage;

class RecoveryTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  std::string data_dir = dir.path().string();
  session::SessionDbLocation location{data_dir, std::nullopt};
  session::SqliteSessionStore sessions{location};

  std::string new_session() { return sessions.create_session("chat", std::string("agt_a")).id; }
  void new_turn(const std::string& session_id, const std::string& turn_id, const std::string& status) {
    session::TurnRecord t;
    t.id = turn_id;
    t.session_id = session_id;
    t.status = status;
    t.created_at_unix_ms = 1000;
    sessions.create_turn(t);
  }
  SessionDraft hello_draft(const std::string& session_id, const std::string& turn_id) {
    SessionDraft d;
    d.sessionId = session_id;
    d.turnId = turn_id;
    d.agentId = "agt_a";
    d.parts = {DraftPart::text_part("He"), DraftPart::reasoning("x"), DraftPart::text_part("llo")};
    d.startedAtUnixMs = 2000;
    d.updatedAtUnixMs = 2500;
    return d;
  }
  std::string stored_draft_turns() {
    std::string out;
    for (const auto& d : session::load_stored_drafts(location)) out += d.sessionId + "/" + d.turnId + " ";
    return out;
  }
  // Runs the start-up job's draft part and returns what it printed on standard error.
  std::string start(DraftRecoveryReport* report = nullptr) {
    ::testing::internal::CaptureStderr();
    open_session_drafts(data_dir, sessions, report);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<StoredSessionMessage> assistant_messages(const std::string& session_id) {
    std::vector<StoredSessionMessage> out;
    for (auto& m : sessions.list_session_messages(session_id))
      if (m.role == "assistant") out.push_back(std::move(m));
    return out;
  }
};

TEST_F(RecoveryTest, AnInterruptedTurnGetsItsDraftAsAssistantMessageOnce) {
  const auto sid = new_session();
  new_turn(sid, "turn_1", "running");
  session::persist_draft_row(location, hello_draft(sid, "turn_1"));

  DraftRecoveryReport report;
  const auto before = vq::unix_ms();
  auto err = start(&report);
  EXPECT_EQ(err, "[session_drafts] restored 1 in-flight draft(s) from " + data_dir + "\n");
  EXPECT_EQ(report.restored, 1u);
  EXPECT_EQ(report.turns_marked, 1u);
  EXPECT_EQ(report.messages_written, 1u);

  auto turn = sessions.get_turn(sid, "turn_1");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, "interrupted");
  ASSERT_TRUE(turn->completed_at_unix_ms);
  EXPECT_GE(*turn->completed_at_unix_ms, before);

  auto messages = assistant_messages(sid);
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.id, "draft-turn_1");
  EXPECT_EQ(m.turn_id, "turn_1");
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.created_at_unix_ms, 2500);
  auto meta = nlohmann::json::parse(m.metadata_json.value_or("{}"));
  EXPECT_EQ(meta["streaming"], true);
  EXPECT_EQ(meta["thought"], "x");
  ASSERT_EQ(meta["orderedParts"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(meta["orderedParts"][i]["partIndex"], i);
  EXPECT_EQ(meta["orderedParts"][1]["type"], "reasoning");
  EXPECT_EQ(stored_draft_turns(), "") << "a repaired draft is gone";

  // The next start finds nothing to do: no second message, the completion time stays.
  err = start(&report);
  EXPECT_EQ(err, "");
  EXPECT_EQ(report.restored, 0u);
  EXPECT_EQ(assistant_messages(sid).size(), 1u);
  EXPECT_EQ(sessions.get_turn(sid, "turn_1")->completed_at_unix_ms, turn->completed_at_unix_ms);
}

TEST_F(RecoveryTest, TurnStatusAndMessageRules) {
  struct Case {
    const char* name;
    std::string status;
    bool has_answer;
    bool empty_draft;
    std::string expected_status;
    std::size_t expected_assistant_messages;
  };
  const std::vector<Case> cases = {
      {"starting turn", "starting", false, false, "interrupted", 1},
      {"completed turn keeps its status", "completed", true, false, "completed", 1},
      {"failed turn keeps its status", "failed", false, false, "failed", 1},
      {"answered running turn", "running", true, false, "interrupted", 1},
      {"empty draft", "running", false, true, "interrupted", 0},
  };
  for (const auto& c : cases) {
    const auto sid = new_session();
    const std::string tid = "t-" + sid;
    new_turn(sid, tid, c.status);
    if (c.has_answer) {
      StoredSessionMessage answer;
      answer.id = std::string("answer-") + sid;
      answer.session_id = sid;
      answer.turn_id = tid;
      answer.role = "assistant";
      answer.content = "done";
      answer.created_at_unix_ms = 3000;
      sessions.append_message(answer);
    }
    auto draft = hello_draft(sid, tid);
    if (c.empty_draft) draft.parts.clear();
    session::persist_draft_row(location, draft);

    start();
    auto turn = sessions.get_turn(sid, tid);
    ASSERT_TRUE(turn) << c.name;
    EXPECT_EQ(turn->status, c.expected_status) << c.name;
    EXPECT_EQ(turn->completed_at_unix_ms.has_value(), c.expected_status == "interrupted") << c.name;
    EXPECT_EQ(assistant_messages(sid).size(), c.expected_assistant_messages) << c.name;
    EXPECT_EQ(stored_draft_turns(), "") << c.name;
  }
}

// Turns a killed process left without a draft: every one that has not ended is marked, ended
// ones keep their status, also one that ended by a later status change (the start-up look-up
// goes through an index of unfinished turns, which must follow such changes).
TEST_F(RecoveryTest, TurnsLeftWithoutADraftAreMarkedAndEndedOnesAreLeftAlone) {
  struct Case {
    std::string status;
    bool ended;
  };
  const std::vector<Case> cases = {{"running", false},  {"starting", false},  {"queued", false},
                                   {"completed", true}, {"failed", true},     {"cancelled", true},
                                   {"canceled", true},  {"interrupted", true}, {"stopped", true}};
  const auto sid = new_session();
  for (const auto& c : cases) new_turn(sid, "t-" + c.status, c.status);
  new_turn(sid, "t-finished-later", "running");
  sessions.update_turn_status("t-finished-later", "completed", 1500);

  DraftRecoveryReport report;
  start(&report);
  EXPECT_EQ(report.turns_marked, 3u);
  for (const auto& c : cases) {
    const auto turn = sessions.get_turn(sid, "t-" + c.status);
    ASSERT_TRUE(turn) << c.status;
    EXPECT_EQ(turn->status, c.ended ? c.status : "interrupted") << c.status;
    EXPECT_EQ(turn->completed_at_unix_ms.has_value(), !c.ended) << c.status;
  }
  EXPECT_EQ(sessions.get_turn(sid, "t-finished-later")->status, "completed");
  EXPECT_EQ(sessions.get_turn(sid, "t-finished-later")->completed_at_unix_ms, 1500);

  // The next start finds nothing left to mark.
  DraftRecoveryReport again;
  start(&again);
  EXPECT_EQ(again.turns_marked, 0u);
}

TEST_F(RecoveryTest, OrphansAndMismatchedRowsAreDropped) {
  const auto sid = new_session();
  const auto other = new_session();
  new_turn(other, "turn_other", "running");
  // A draft whose session is gone, one whose turn is gone, one whose turn belongs to another
  // session, and a row whose payload names another turn.
  session::persist_draft_row(location, hello_draft("ses-gone", "t1"));
  session::persist_draft_row(location, hello_draft(sid, "turn_gone"));
  session::persist_draft_row(location, hello_draft(other, "turn_other"));
  {
    auto conn = session::open_session_db_connection(session::agent_session_db_path(data_dir, "agt_a"));
    conn->execute("UPDATE session_drafts SET turn_id = 'turn_x' WHERE session_id = ?1", other);
  }
  session::persist_draft_row(location, hello_draft("ses-third", "turn_z"));
  {
    auto conn = session::open_session_db_connection(session::agent_session_db_path(data_dir, "agt_a"));
    conn->execute("UPDATE session_drafts SET session_id = 'ses-renamed' WHERE session_id = 'ses-third'");
  }

  DraftRecoveryReport report;
  auto err = start(&report);
  const auto db = session::agent_session_db_path(data_dir, "agt_a");
  EXPECT_NE(err.find("[session_drafts] ignoring draft with mismatched identity in " + db + ": " + other + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[session_drafts] ignoring draft with mismatched identity in " + db + ": ses-renamed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[session_drafts] restored 2 in-flight draft(s)"), std::string::npos) << err;
  EXPECT_EQ(report.orphans_dropped, 2u);
  // Its draft row named another turn, so nothing of it is written; but no process can finish it.
  EXPECT_EQ(sessions.get_turn(other, "turn_other")->status, "interrupted");
  EXPECT_TRUE(assistant_messages(sid).empty());
}

TEST(ForeignKeyFailure, RecognisedByItsText) {
  EXPECT_TRUE(is_foreign_key_failure("failed to append message: FOREIGN KEY constraint failed"));
  EXPECT_TRUE(is_foreign_key_failure("ForeignKey violation"));
  EXPECT_FALSE(is_foreign_key_failure("database is locked"));
}

}  // namespace
}  // namespace vq::app
