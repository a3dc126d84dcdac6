// The draft store with its writer task on a running runtime: throttled writes, the flush delay,
// the shutdown flush and the write of pending drafts when the store goes away.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/runtime/runtime.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text of the stored draft of `session`: its text and reasoning parts joined, or none.
std::optional<std::string> stored_text(const std::string& db, const std::string& session) {
  if (!fs::exists(db)) return std::nullopt;
  auto conn = open_session_db_connection(db);
  auto payload =
      conn->query_optional<std::string>("SELECT payload_json FROM session_drafts WHERE session_id = ?1", session);
  if (!payload) return std::nullopt;
  std::string text;
  for (const auto& p : read_session_draft(*payload).parts) text += p.text;
  return text;
}

// Waits (bounded) until the stored text of `session` is `expected`.
bool eventually_stored(const std::string& db, const std::string& session, const std::string& expected) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (stored_text(db, session) == expected) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class DraftWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir dir;
  SessionDbLocation location{dir.path().string(), std::nullopt};
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(5'000'000);
  std::string db = agent_session_db_path(location.data_dir, "agt_a");

  std::shared_ptr<SqliteDraftStore> make_store(std::chrono::milliseconds flush_delay) {
    return std::make_shared<SqliteDraftStore>(location.data_dir, location, [n = now] { return *n; }, flush_delay);
  }
  // What the daemon does at shutdown: the flush, run on the blocking pool from a task.
  void shutdown_flush(const std::shared_ptr<SqliteDraftStore>& store) {
    auto task = [](std::shared_ptr<SqliteDraftStore> s) -> rt::Task<void> {
      auto job = [s] { s->flush(); };
      co_await rt::spawn_blocking(std::move(job));
    };
    runtime->block_on(task(store));
  }
};

TEST_F(DraftWriterTest, DeltasWithin250msWaitForTheFlush) {
  auto store = make_store(1h);
  store->begin_turn("s1", "t1", std::string("agt_a"));
  *now += 300;
  store->append_text("s1", "t1", "a");  // 300 ms after the last write: written
  *now += 100;
  store->append_text("s1", "t1", "b");  // 100 ms later: held back
  *now += 100;
  store->append_reasoning("s1", "t1", "c");
  ASSERT_TRUE(eventually_stored(db, "s1", "a"));

  shutdown_flush(store);
  EXPECT_EQ(stored_text(db, "s1"), "abc");
}

TEST_F(DraftWriterTest, ThrottledDeltasAreWrittenAfterTheFlushDelay) {
  auto store = make_store(20ms);
  store->begin_turn("s1", "t1", std::string("agt_a"));
  *now += 100;
  store->append_text("s1", "t1", "He");
  *now += 100;
  store->append_text("s1", "t1", "llo");
  EXPECT_TRUE(eventually_stored(db, "s1", "Hello"));
  // The delayed write counts as the last write: 250 ms later a delta goes out at once.
  *now += 250;
  store->append_text("s1", "t1", "!");
  EXPECT_TRUE(eventually_stored(db, "s1", "Hello!"));
}

TEST_F(DraftWriterTest, SigtermWhileDraftsArePendingFlushesThem) {
  auto store = make_store(1h);
  store->begin_turn("s1", "t1", std::string("agt_a"));
  *now += 10;
  store->append_text("s1", "t1", "pending");
  // The daemon's shutdown in miniature: wait for the signal, then flush on the blocking pool.
  auto on_signal = [](std::shared_ptr<SqliteDraftStore> s) -> rt::Task<int> {
    auto wait = rt::wait_for_signal({SIGTERM});
    const int sig = co_await std::move(wait);
    auto job = [s] { s->flush(); };
    co_await rt::spawn_blocking(std::move(job));
    co_return sig;
  };
  auto handle = rt::spawn(on_signal(store));
  // Raise only once the runtime's handler is in place (the default action would end the test).
  const auto until = std::chrono::steady_clock::now() + 20s;
  struct sigaction current {};
  while (std::chrono::steady_clock::now() < until) {
    ::sigaction(SIGTERM, nullptr, &current);
    if (current.sa_handler != SIG_DFL) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(current.sa_handler, SIG_DFL);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto join = [](rt::JoinHandle<int> h) -> rt::Task<int> { co_return co_await h.join(); };
  EXPECT_EQ(runtime->block_on(join(handle)), SIGTERM);
  EXPECT_EQ(stored_text(db, "s1"), "pending");
}

TEST_F(DraftWriterTest, PendingDraftsAreWrittenWhenTheStoreGoesAway) {
  auto store = make_store(1h);
  store->begin_turn("s1", "t1", std::string("agt_a"));
  *now += 10;
  store->append_text("s1", "t1", "last words");
  store.reset();
  EXPECT_TRUE(eventually_stored(db, "s1", "last words"));
}

TEST_F(DraftWriterTest, TheWriterKeepsEachSessionsWritesInOrder) {
  auto store = make_store(1h);
  const auto other_db = agent_session_db_path(location.data_dir, "agt_b");
  SessionDraft stale;
  stale.sessionId = "s1";
  stale.turnId = "t1";
  stale.agentId = "agt_b";
  persist_draft_row(location, stale);

  store->begin_turn("s1", "t1", std::string("agt_a"));
  store->record_tool_call("s1", "t1", "c1", "read", nullptr);
  store->begin_turn("s1", "t2", std::string("agt_a"));
  store->append_text("s1", "t2", "new");
  store->discard("s2", "t9");
  store->begin_turn("s2", "t9", std::string("agt_a"));
  store->discard("s2", "t9");
  shutdown_flush(store);

  EXPECT_EQ(stored_text(db, "s1"), "new");
  EXPECT_FALSE(stored_text(other_db, "s1")) << "the previous turn's rows are gone from every database";
  EXPECT_FALSE(stored_text(db, "s2"));
}

TEST_F(DraftWriterTest, AStoreWithoutLocationNeedsNoWriter) {
  SqliteDraftStore store(location.data_dir, std::nullopt);
  store.begin_turn("s1", "t1", std::nullopt);
  store.append_text("s1", "t1", "x");
  store.flush();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vq::session
