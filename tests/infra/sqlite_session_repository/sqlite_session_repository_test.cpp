#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vq::session
