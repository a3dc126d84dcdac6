#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/sqlite_test_dir.hpp"

namespace vq::session {
namespace {

using vq::testing::SqliteTestDir;

rt::Task<HistoryPage> write_then_read(std::shared_ptr<SessionRepository> repo) {
  auto session = co_await repo->create_session("  async  ", std::nullopt);
  // Aggregates are named before co_await (GCC 12 would destroy such a temporary twice).
  TurnRecord turn{"turn-1", session.id, "running", 1, std::nullopt, std::nullopt};
  co_await repo->create_turn(std::move(turn));
  StoredSessionMessage m;
  m.id = "m1";
  m.session_id = session.id;
  m.turn_id = "turn-1";
  m.role = "user";
  m.content = "hello";
  m.created_at_unix_ms = 5;
  co_await repo->append_message(m);
  co_await repo->update_turn_status("turn-1", "completed", std::int64_t{6});
  EXPECT_EQ((co_await repo->get_turn(session.id, "turn-1"))->status, "completed");
  EXPECT_EQ((co_await repo->list_sessions(std::nullopt)).front().title, "async");
  HistoryPageRequest request{session.id, std::nullopt, std::nullopt};
  co_return co_await repo->history_page(std::move(request));
}

TEST(SqliteSessionRepository, RunsStoreCallsOnTheBlockingPool) {
  SqliteTestDir dir;
  auto runtime = rt::Runtime::create();
  std::shared_ptr<SessionRepository> repo =
      std::make_shared<SqliteSessionRepository>(SessionDbLocation{dir.path(), std::nullopt});
  auto page = runtime->block_on(write_then_read(repo));
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].content, "hello");
  EXPECT_EQ(page.turn_statuses.at("turn-1"), "completed");
  // A store failure reaches the awaiting task with its text.
  try {
    runtime->block_on(repo->move_session_messages("ses-a", "ses-a"));
    FAIL() << "expected a failure";
  } catch (const vq::Error& e) {
    EXPECT_STREQ(e.what(), "[INVALID_ARGUMENT] move_session_messages needs two different sessions");
  }
}

// A turn's end lends its answer to the store: it is stored, and the caller finds it as it was after,
// whether the write succeeded or failed.
rt::Task<void> end_turns(std::shared_ptr<SessionRepository> repo) {
  auto session = co_await repo->create_session("t", std::nullopt);
  TurnRecord turn{"turn-1", session.id, "running", 1, std::nullopt, std::nullopt};
  co_await repo->create_turn(std::move(turn));
  StoredSessionMessage answer;
  answer.id = "a1";
  answer.session_id = session.id;
  answer.turn_id = "turn-1";
  answer.role = "assistant";
  answer.content = std::string(100000, 'x') + " \"é\"\n";
  answer.metadata_json = R"({"thought":"t","orderedParts":[]})";
  answer.model_replay_messages = {nlohmann::json{{"role", "assistant"}, {"content", "r"}}};
  answer.created_at_unix_ms = 7;
  const StoredSessionMessage given = answer;
  std::optional<StoredSessionMessage> lent = answer;
  co_await repo->store_turn_end("turn-1", "completed", std::int64_t{7}, lent);
  EXPECT_EQ(lent, given);
  const auto stored = co_await repo->list_active_messages(session.id);
  EXPECT_EQ(stored.size(), 1u);
  if (!stored.empty()) {
    EXPECT_EQ(stored[0].content, given.content);
  }

  TurnRecord second{"turn-2", session.id, "running", 8, std::nullopt, std::nullopt};
  co_await repo->create_turn(std::move(second));
  StoredSessionMessage orphan = given;
  orphan.id = "a2";
  orphan.turn_id = "turn-missing";
  lent = orphan;
  bool failed = false;
  try {
    co_await repo->store_turn_end("turn-2", "failed", std::int64_t{9}, lent);
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(lent, orphan);
  EXPECT_EQ((co_await repo->get_turn(session.id, "turn-2"))->status, "failed");
}

TEST(SqliteSessionRepository, ATurnsEndGetsItsAnswerBackAsItWas) {
  SqliteTestDir dir;
  auto runtime = rt::Runtime::create();
  std::shared_ptr<SessionRepository> repo =
      std::make_shared<SqliteSessionRepository>(SessionDbLocation{dir.path(), std::nullopt});
  runtime->block_on(end_turns(repo));
}

}  // namespace
}  // namespace vq::session
