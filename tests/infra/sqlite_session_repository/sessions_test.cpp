#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_test_dir.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using vq::testing::SqliteTestDir;
using vq::testing::write_file;

using vq::test::error_of;

StoredSessionMessage message(const std::string& session, const std::string& id, std::int64_t at,
                             std::string role = "user") {
  StoredSessionMessage m;
  m.id = id;
  m.session_id = session;
  m.role = std::move(role);
  m.content = "content of " + id;
  m.created_at_unix_ms = at;
  return m;
}

class SessionsTest : public ::testing::Test {
 protected:
  SqliteTestDir dir;
  SqliteSessionStore store{SessionDbLocation{dir.path(), std::nullopt}};
  std::string db(const std::string& agent) const { return agent_session_db_path(dir.path(), agent); }
};

TEST_F(SessionsTest, CreateSessionTrimsTitleAndPlacesIt) {
  auto blank = store.create_session("   ", std::nullopt);
  EXPECT_EQ(blank.title, "New Chat");
  EXPECT_TRUE(std::regex_match(blank.id, std::regex("ses-[0-9a-f]{16}"))) << blank.id;
  EXPECT_EQ(blank.created_at_unix_ms, blank.updated_at_unix_ms);
  EXPECT_FALSE(blank.archived);
  EXPECT_EQ(store.get_session_row(blank.id), blank);
  EXPECT_TRUE(fs::exists(db("agt_default")));

  auto named = store.create_session("  hello  ", std::string("agt_p"));
  EXPECT_EQ(named.title, "hello");
  EXPECT_EQ(named.project_id, "agt_p");
  EXPECT_TRUE(fs::exists(db("agt_p")));
  EXPECT_EQ(locate_session_db(store.location(), named.id), db("agt_p"));
  EXPECT_EQ(store.get_session_row("ses-missing"), std::nullopt);
}

// A database folder that cannot be made: the file system's message alone.
TEST(SessionsCreate, AFolderThatCannotBeMadeGivesTheSystemsMessage) {
  SqliteTestDir dir;
  write_file(dir.file("plain"), "x");
  SqliteSessionStore pinned{SessionDbLocation{dir.path(), dir.file("plain/sub/session.db")}};
  EXPECT_EQ(error_of([&] { pinned.create_session("t", std::nullopt); }), "Not a directory (os error 20)");
}

TEST_F(SessionsTest, ARowIsReadAtOnceOnlyFromAnOpenDatabaseKnownToHoldIt) {
  EXPECT_EQ(store.get_session_row_at_once("ses-missing"), std::nullopt) << "finding it takes lookups";
  auto created = store.create_session("first", std::nullopt);
  ASSERT_EQ(store.get_session_row(created.id), created);
  EXPECT_EQ(store.get_session_row_at_once(created.id), std::optional(std::optional(created)));

  ASSERT_TRUE(store.rename_session(created.id, "renamed"));
  auto at_once = store.get_session_row_at_once(created.id);
  ASSERT_TRUE(at_once && *at_once);
  EXPECT_EQ((*at_once)->title, "renamed");

  ASSERT_TRUE(store.delete_session(created.id));
  at_once = store.get_session_row_at_once(created.id);
  EXPECT_TRUE(!at_once || !*at_once) << "a deleted session is not read";
  EXPECT_EQ(store.get_session_row(created.id), std::nullopt);
}

TEST_F(SessionsTest, UnknownSessionsAreNotCreatedByUpdates) {
  EXPECT_FALSE(store.rename_session("ses-none", "x"));
  EXPECT_FALSE(store.update_session_metadata("ses-none", SessionMetadata{}));
  EXPECT_EQ(store.get_session_metadata("ses-none"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "agents"));
}

TEST_F(SessionsTest, RenameAndMetadataRoundTrip) {
  auto s = store.create_session("t", std::nullopt);
  EXPECT_TRUE(store.rename_session(s.id, "  spaced  "));
  EXPECT_EQ(store.get_session_row(s.id)->title, "  spaced  ");
  EXPECT_EQ(store.get_session_metadata(s.id), SessionMetadata{});
  SessionMetadata m;
  m.role = SessionRole::Reflection;
  m.team_id = "team_1";
  m.reflection_date = "2026-01-02";
  m.reflection_completed_at_unix_ms = 77;
  EXPECT_TRUE(store.update_session_metadata(s.id, m));
  EXPECT_EQ(store.get_session_metadata(s.id), m);
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, s.updated_at_unix_ms);
}

TEST_F(SessionsTest, CreateTurnMakesMissingSessionAndRefusesDuplicates) {
  TurnRecord turn{"turn-1", "ses-implicit", "in_progress", 10, std::nullopt, std::string(R"({"a":1})")};
  store.create_turn(turn);
  auto row = store.get_session_row("ses-implicit");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Chat");
  EXPECT_EQ(row->project_id, std::nullopt);
  EXPECT_EQ(row->created_at_unix_ms, row->updated_at_unix_ms);
  EXPECT_EQ(store.get_turn("ses-implicit", "turn-1"), turn);

  TurnRecord again{"turn-1", "ses-implicit", "done", 11, 12, std::nullopt};
  EXPECT_EQ(error_of([&] { store.create_turn(again); }), "failed to insert turn: UNIQUE constraint failed: turns.id");
  EXPECT_EQ(store.get_turn("ses-implicit", "turn-1"), turn);

  store.update_turn_status("turn-1", "completed", 99);
  auto updated = store.get_turn("ses-implicit", "turn-1");
  EXPECT_EQ(updated->status, "completed");
  EXPECT_EQ(updated->completed_at_unix_ms, 99);
  store.update_turn_status("turn-unknown", "completed", 1);  // no effect, no error
}

// A turn's start is one write: its row and its user message together, or the row alone when
// the message cannot be stored (the message's error is raised).
TEST_F(SessionsTest, TurnStartStoresRowAndMessageTogether) {
  auto s = store.create_session("t", std::nullopt);
  TurnRecord turn{"turn-1", s.id, "in_progress", 10, std::nullopt, std::string(R"({"a":1})")};
  StoredSessionMessage input = message(s.id, "msg-1", 10);
  input.turn_id = "turn-1";
  store.store_turn_start(turn, input);
  EXPECT_EQ(store.get_turn(s.id, "turn-1"), turn);
  auto listed = store.list_active_messages(s.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "msg-1");
  EXPECT_EQ(listed[0].turn_id, "turn-1");
  EXPECT_EQ(listed[0].seq, 1);
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, 10);

  // Either part alone.
  store.store_turn_start(TurnRecord{"turn-2", s.id, "in_progress", 20, std::nullopt, std::nullopt}, std::nullopt);
  EXPECT_TRUE(store.get_turn(s.id, "turn-2"));
  StoredSessionMessage later = message(s.id, "msg-2", 21);
  later.turn_id = "turn-2";
  store.store_turn_start(std::nullopt, later);
  EXPECT_EQ(store.list_active_messages(s.id).size(), 2u);

  // A message that cannot be stored (its turn is unknown) leaves the new turn's row stored.
  StoredSessionMessage orphan = message(s.id, "msg-3", 30);
  orphan.turn_id = "turn-unknown";
  TurnRecord third{"turn-3", s.id, "in_progress", 30, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { store.store_turn_start(third, orphan); }),
            "failed to insert message: FOREIGN KEY constraint failed");
  EXPECT_EQ(store.get_turn(s.id, "turn-3"), third);
  EXPECT_EQ(store.list_active_messages(s.id).size(), 2u);
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, 21);

  // A refused row stores neither.
  StoredSessionMessage fourth = message(s.id, "msg-4", 40);
  fourth.turn_id = "turn-3";
  EXPECT_EQ(error_of([&] { store.store_turn_start(third, fourth); }),
            "failed to insert turn: UNIQUE constraint failed: turns.id");
  EXPECT_EQ(store.list_active_messages(s.id).size(), 2u);
}

// The turn's start written as store_turn_start writes it, the outcome told before the read, and
// the read holding what was just written; a refused write is told, changes nothing and reads nothing.
TEST_F(SessionsTest, TurnStartThenReadsTheActiveMessagesAfterTheCommit) {
  auto s = store.create_session("t", std::nullopt);
  StoredSessionMessage earlier = message(s.id, "msg-0", 5);
  store.append_message(earlier);
  struct Case {
    const char* name;
    bool turn;
    bool message;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"row and message", true, true, {"msg-0", "msg-1"}},
      {"row alone", true, false, {"msg-0", "msg-1"}},
      {"message alone", false, true, {"msg-0", "msg-1", "msg-3"}},
      {"nothing to write", false, false, {"msg-0", "msg-1", "msg-3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string turn_id = "turn-" + std::to_string(n);
    std::optional<TurnRecord> turn;
    if (c.turn) turn = TurnRecord{turn_id, s.id, "in_progress", 10 + n, std::nullopt, std::nullopt};
    std::optional<StoredSessionMessage> input;
    if (c.message) {
      input = message(s.id, "msg-" + std::to_string(n), 10 + n);
      input->turn_id = c.turn ? turn_id : "turn-1";
    }
    std::vector<std::string> order;
    auto listed = store.store_turn_start_and_list(s.id, turn, input, [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      order.push_back("stored");
    });
    ASSERT_TRUE(listed);
    EXPECT_EQ(order, std::vector<std::string>{"stored"});
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.id);
    EXPECT_EQ(ids, c.read);
    if (turn) {
      EXPECT_EQ(store.get_turn(s.id, turn_id), turn);
    }
  }

  // A message that cannot be stored: its error is told, the row stays, nothing is read.
  StoredSessionMessage orphan = message(s.id, "msg-9", 90);
  orphan.turn_id = "turn-unknown";
  TurnRecord row{"turn-9", s.id, "in_progress", 90, std::nullopt, std::nullopt};
  std::string told;
  auto listed = store.store_turn_start_and_list(s.id, row, orphan, [&](std::exception_ptr failure) {
    told = error_of([&] { if (failure) std::rethrow_exception(failure); });
  });
  EXPECT_FALSE(listed);
  EXPECT_EQ(told, "failed to insert message: FOREIGN KEY constraint failed");
  EXPECT_EQ(store.get_turn(s.id, "turn-9"), row);
  EXPECT_EQ(store.list_active_messages(s.id).size(), 3u);

  // A refused row stores neither part.
  StoredSessionMessage again = message(s.id, "msg-10", 100);
  again.turn_id = "turn-9";
  told.clear();
  listed = store.store_turn_start_and_list(s.id, row, again, [&](std::exception_ptr failure) {
    told = error_of([&] { if (failure) std::rethrow_exception(failure); });
  });
  EXPECT_FALSE(listed);
  EXPECT_EQ(told, "failed to insert turn: UNIQUE constraint failed: turns.id");
  EXPECT_EQ(store.list_active_messages(s.id).size(), 3u);
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, 13);

  // Rows of another session are written where they belong; the read is of the session named.
  auto other = store.create_session("o", std::nullopt);
  TurnRecord elsewhere{"turn-o", other.id, "in_progress", 110, std::nullopt, std::nullopt};
  StoredSessionMessage there = message(other.id, "msg-o", 110);
  there.turn_id = "turn-o";
  listed = store.store_turn_start_and_list(s.id, elsewhere, there, [](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_EQ(store.get_turn(other.id, "turn-o"), elsewhere);
  ASSERT_EQ(store.list_active_messages(other.id).size(), 1u);
}

TEST_F(SessionsTest, TurnEndStoresStatusAndAnswerTogether) {
  auto s = store.create_session("t", std::nullopt);
  store.create_turn({"turn-1", s.id, "in_progress", 10, std::nullopt, std::nullopt});
  StoredSessionMessage answer = message(s.id, "msg-1", 20);
  answer.turn_id = "turn-1";
  answer.role = "assistant";
  store.store_turn_end("turn-1", "completed", 20, answer);
  EXPECT_EQ(store.get_turn(s.id, "turn-1")->status, "completed");
  EXPECT_EQ(store.get_turn(s.id, "turn-1")->completed_at_unix_ms, 20);
  auto listed = store.list_active_messages(s.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "msg-1");
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, 20);

  // Without an answer only the status; an unknown turn changes nothing.
  store.create_turn({"turn-2", s.id, "in_progress", 30, std::nullopt, std::nullopt});
  store.store_turn_end("turn-2", "stopped", 31, std::nullopt);
  EXPECT_EQ(store.get_turn(s.id, "turn-2")->status, "stopped");
  store.store_turn_end("turn-unknown", "completed", 32, std::nullopt);
  EXPECT_FALSE(store.get_turn(s.id, "turn-unknown"));

  // An answer that cannot be stored (its turn is unknown to it) leaves the status stored.
  store.create_turn({"turn-3", s.id, "in_progress", 40, std::nullopt, std::nullopt});
  StoredSessionMessage orphan = message(s.id, "msg-3", 41);
  orphan.turn_id = "turn-missing";
  EXPECT_EQ(error_of([&] { store.store_turn_end("turn-3", "failed", 41, orphan); }),
            "failed to insert message: FOREIGN KEY constraint failed");
  EXPECT_EQ(store.get_turn(s.id, "turn-3")->status, "failed");
  EXPECT_EQ(store.list_active_messages(s.id).size(), 1u);
  EXPECT_EQ(store.get_session_row(s.id)->updated_at_unix_ms, 20);
}

TEST_F(SessionsTest, TurnsInOrderAndLatest) {
  store.create_turn({"t-b", "ses-t", "done", 5, std::nullopt, std::nullopt});
  store.create_turn({"t-a", "ses-t", "done", 5, std::nullopt, std::nullopt});
  store.create_turn({"t-old", "ses-t", "done", 1, std::nullopt, std::nullopt});
  auto turns = store.list_turns_for_session("ses-t");
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].id, "t-old");
  EXPECT_EQ(turns[1].id, "t-b");  // same millisecond: insertion order
  EXPECT_EQ(turns[2].id, "t-a");
  EXPECT_EQ(store.latest_turn_id("ses-t"), "t-a");
  EXPECT_EQ(store.latest_turn_id("ses-none"), std::nullopt);
}

TEST_F(SessionsTest, TurnMetadataIsMirroredOntoAssistantMessages) {
  store.create_turn({"turn-1", "ses-m", "done", 1, std::nullopt, std::nullopt});
  auto with_meta = message("ses-m", "a1", 2, "assistant");
  with_meta.turn_id = "turn-1";
  with_meta.metadata_json = R"({"b":5})";
  auto without = message("ses-m", "a2", 3, "assistant");
  without.turn_id = "turn-1";
  auto user = message("ses-m", "u1", 4);
  user.turn_id = "turn-1";
  for (auto* m : {&with_meta, &without, &user}) store.append_message(*m);
  store.update_turn_metadata("turn-1", std::string(R"({"a":1,"b":2})"));

  auto conn = open_session_db_connection(db("agt_default"));
  auto meta = [&](const char* id) {
    return conn->query_value<std::optional<std::string>>("SELECT metadata_json FROM messages WHERE id = ?1", id);
  };
  EXPECT_EQ(meta("a1"), R"({"a":1,"b":5})");
  EXPECT_EQ(meta("a2"), R"({"a":1,"b":2})");
  EXPECT_EQ(meta("u1"), std::nullopt);
  EXPECT_EQ(store.get_turn("ses-m", "turn-1")->metadata_json, R"({"a":1,"b":2})");
}

TEST_F(SessionsTest, ListSessionsAcrossAgentsSortedAndFiltered) {
  // Sessions with chosen update times in two agent databases.
  auto put = [&](const std::string& agent, const std::string& id, std::int64_t updated,
                 std::optional<std::string> project) {
    open_session_db_connection(db(agent))->execute(
        "INSERT INTO sessions (id, project_id, title, created_at_unix_ms, updated_at_unix_ms) VALUES (?1, ?2, 't', 1, "
        "?3)",
        id, project, updated);
  };
  put("agt_a", "s-b", 10, std::string("proj"));
  put("agt_a", "s-c", 30, std::nullopt);
  put("agt_b", "s-a", 10, std::string("proj"));
  put("agt_b", "s-d", 20, std::string("agt_b"));
  auto ids = [](const std::vector<SessionRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(store.list_sessions(std::nullopt)), (std::vector<std::string>{"s-c", "s-d", "s-a", "s-b"}));
  // Not an agent folder and not "agt_": every database, exact project match.
  EXPECT_EQ(ids(store.list_sessions(std::string("proj"))), (std::vector<std::string>{"s-a", "s-b"}));
  EXPECT_EQ(ids(store.list_sessions(std::string(" proj"))), std::vector<std::string>{});
  // An agent id reads that agent's database only.
  EXPECT_EQ(ids(store.list_sessions(std::string("agt_b"))), std::vector<std::string>{"s-d"});
  EXPECT_EQ(ids(store.list_sessions(std::string("agt_nobody"))), std::vector<std::string>{});
  EXPECT_EQ(store.empty_session_list("x"), std::vector<SessionRecord>{});
}

TEST_F(SessionsTest, ListSessionsMigratesOldDatabasesAndSkipsBrokenOnes) {
  const auto old = db("agt_old");
  fs::create_directories(fs::path(old).parent_path());
  {
    auto c = sqlite::Connection::open(old, {.create = true});
    c.exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at_unix_ms INTEGER NOT NULL, "
        "updated_at_unix_ms INTEGER NOT NULL);"
        "INSERT INTO sessions VALUES ('s-old', 'old', 1, 5);");
  }
  write_file(db("agt_zbroken"), std::string(4096, 'z'));
  auto rows = store.list_sessions(std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "s-old");
  EXPECT_FALSE(rows[0].archived);
}

TEST_F(SessionsTest, DeleteRemovesEveryCopyWithItsRowsButNotItsQueue) {
  for (const char* agent : {"agt_a", "agt_b"}) {
    auto conn = open_session_db_connection(db(agent));
    conn->exec(
        "INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('s', 't', 1, 1);"
        "INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES ('t', 's', 'done', 1);"
        "INSERT INTO messages (id, session_id, turn_id, role, content, created_at_unix_ms, seq) "
        "VALUES ('m', 's', 't', 'user', 'x', 1, 1);"
        "INSERT INTO session_drafts VALUES ('s', 't', '{}', 1);"
        "INSERT INTO session_compactions (id, session_id, trigger_kind, strategy_used, before_tokens, after_tokens, "
        "evicted_count, pinned_count, shaken_count, duration_ms, created_at_unix_ms) "
        "VALUES ('c', 's', 'auto', 'x', 1, 1, 0, 0, 0, 1, 1);"
        "INSERT INTO session_queue (queue_item_id, session_id, content, position, created_at_unix_ms) "
        "VALUES ('q_1', 's', 'hi', 0, 1);"
        "INSERT INTO session_queue_meta (session_id, updated_at_unix_ms) VALUES ('s', 1);"
        "INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('keep', 't', 1, 1);"
        "INSERT INTO session_queue (queue_item_id, session_id, content, position, created_at_unix_ms) "
        "VALUES ('q_2', 'keep', 'hi', 0, 1);");
  }
  EXPECT_TRUE(store.delete_session("s"));
  for (const char* agent : {"agt_a", "agt_b"}) {
    auto conn = open_session_db_connection(db(agent));
    for (const char* table : {"sessions", "turns", "messages", "session_drafts", "session_compactions"}) {
      auto column = std::string_view(table) == "sessions" ? "id" : "session_id";
      EXPECT_EQ(
          conn->query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = 's'"),
          0)
          << agent << " " << table;
    }
    // The queue is not the session's to take along: its items and settings stay.
    for (const char* table : {"session_queue", "session_queue_meta"}) {
      EXPECT_EQ(conn->query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = 's'"),
                1)
          << agent << " " << table;
    }
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM session_queue WHERE session_id = 'keep'"), 1);
  }
  EXPECT_FALSE(store.delete_session("s"));
}

TEST_F(SessionsTest, MoveMessagesAppendsAfterDestinationAndArchivesSource) {
  store.create_turn({"t-src", "ses-src", "done", 1, std::nullopt, std::nullopt});
  store.create_turn({"t-dst", "ses-dst", "done", 1, std::nullopt, std::nullopt});
  store.create_turn({"t-empty", "ses-empty", "done", 1, std::nullopt, std::nullopt});
  for (int i = 1; i <= 3; ++i) store.append_message(message("ses-src", "src-" + std::to_string(i), 100 + i));
  for (int i = 1; i <= 7; ++i) store.append_message(message("ses-dst", "dst-" + std::to_string(i), i));

  EXPECT_EQ(store.move_session_messages("ses-src", "ses-dst"), 3u);
  auto moved = store.list_active_messages("ses-dst");
  ASSERT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved[7].id, "src-1");
  EXPECT_EQ(moved[7].seq, 8);
  EXPECT_EQ(moved[9].id, "src-3");
  EXPECT_EQ(moved[9].seq, 10);
  EXPECT_TRUE(store.get_session_row("ses-src")->archived);
  EXPECT_TRUE(store.list_session_messages("ses-src").empty());
  EXPECT_EQ(store.latest_turn_id("ses-src"), std::nullopt);
  EXPECT_EQ(store.get_turn("ses-dst", "t-src")->session_id, "ses-dst");

  EXPECT_EQ(store.move_session_messages("ses-dst", "ses-empty"), 10u);
  EXPECT_EQ(store.list_active_messages("ses-empty").front().seq, 1);

  EXPECT_EQ(error_of([&] { store.move_session_messages("ses-x", "ses-x"); }),
            "[INVALID_ARGUMENT] move_session_messages needs two different sessions");
  EXPECT_EQ(error_of([&] { store.move_session_messages("ses-gone", "ses-empty"); }),
            "[NOT_FOUND] session ses-gone not found");
}

TEST_F(SessionsTest, MoveBetweenDatabasesIsRefused) {
  auto a = store.create_session("a", std::string("agt_one"));
  auto b = store.create_session("b", std::string("agt_two"));
  store.append_message(message(a.id, "m1", 1));
  EXPECT_EQ(error_of([&] { store.move_session_messages(a.id, b.id); }),
            "[FAILED_PRECONDITION] sessions live in different databases");
  EXPECT_EQ(store.list_active_messages(a.id).size(), 1u);
  EXPECT_FALSE(store.get_session_row(a.id)->archived);
}

}  // namespace
}  // namespace vq::session
