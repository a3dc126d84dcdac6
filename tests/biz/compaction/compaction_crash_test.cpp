// A process killed at arbitrary points while it appends turns and compacts the session must
// leave, once reopened, either the history before a compaction or the one after it: every
// retired message belongs to a committed compaction record, and every snap record has its
// checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "biz/compaction/compaction_service.hpp"
#include "common/util/time.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/compaction_history.hpp"
#include "support/scratch_dir.hpp"

namespace vq::compaction {
namespace {

// Runs `body` in a child process and returns its exit status (-1 when it was killed).
int in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

session::SessionDbLocation location(const std::filesystem::path& dir) { return {dir.string(), std::nullopt}; }

[[noreturn]] void append_and_compact_forever(const std::filesystem::path& dir, const std::string& session_id) {
  try {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    auto sessions = std::make_shared<session::SqliteSessionRepository>(location(dir));
    CompactionDeps deps;
    deps.sessions = sessions;
    deps.load_strategy = [] {
      ContextStrategy s;
      s.default_context_window_tokens = 20000;
      s.reserve_output_tokens = 0;
      s.safety_buffer_tokens = 0;
      return s;
    };
    auto service = std::make_shared<CompactionService>(std::move(deps));
    for (std::size_t i = 0;; ++i) {
      const std::string turn = "turn-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      const std::int64_t at = unix_ms();
      runtime->block_on(sessions->create_turn(session::TurnRecord{turn, session_id, "completed", at, at, std::nullopt}));
      for (const auto& group : test::coding_turn(i))
        runtime->block_on(sessions->append_message(test::stored_row(session_id, turn, group, at)));
      CompactionRequest request;
      request.session_id = session_id;
      request.trigger.kind = TriggerKind::overflow;
      runtime->block_on(service->compact(request, std::nullopt));
    }
  } catch (...) {
  }
  ::_exit(3);
}

// 0 when the stored session is consistent; the failing check otherwise.
int check_consistent(const std::filesystem::path& dir, const std::string& session_id, std::size_t* records_out) {
  const session::SqliteSessionStore store(location(dir));
  const auto records = store.list_compactions(session_id);
  const auto [active, inactive] = store.count_message_states(session_id);
  std::uint64_t evicted = 0;
  std::size_t snaps = 0;
  for (const auto& r : records) {
    evicted += r.evicted_count;
    snaps += r.strategy_used.find("snap-compact") != std::string::npos ? 1 : 0;
  }
  std::size_t checkpoints = 0;
  for (const auto& m : store.list_session_messages(session_id)) checkpoints += m.id.rfind("msg-ckpt-", 0) == 0 ? 1 : 0;
  *records_out = records.size();
  if (evicted != inactive) {
    std::fprintf(stderr, "retired %llu messages, records account for %llu\n", static_cast<unsigned long long>(inactive),
                 static_cast<unsigned long long>(evicted));
    return 1;
  }
  if (checkpoints != snaps) {
    std::fprintf(stderr, "%zu checkpoints for %zu snap records\n", checkpoints, snaps);
    return 2;
  }
  (void)active;
  return 0;
}

TEST(CompactionCrashSafety, KilledCompactionsLeaveTheOldOrTheNewHistoryNeverAMix) {
  test::ScratchDir dir;
  const auto id_file = dir.path() / "session-id";
  // The parent never opens the database itself: connections do not survive a fork.
  ASSERT_EQ(in_child([&] {
              auto runtime = rt::Runtime::create({.worker_threads = 1});
              auto sessions = std::make_shared<session::SqliteSessionRepository>(location(dir.path()));
              std::ofstream(id_file) << runtime->block_on(sessions->create_session("crash", std::nullopt)).id;
              return 0;
            }),
            0);
  std::string session_id;
  std::ifstream(id_file) >> session_id;
  ASSERT_FALSE(session_id.empty());

  std::mt19937 rng(20261213);  // fixed seed: the same kill delays every run
  std::uniform_int_distribution<int> delay_us(20000, 400000);
  std::size_t records = 0;
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) append_and_compact_forever(dir.path(), session_id);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the compacting child stopped by itself in round " << round;
    std::size_t now = 0;
    ASSERT_EQ(in_child([&] { return check_consistent(dir.path(), session_id, &now); }), 0) << "round " << round;
  }
  // Compactions must have committed in between the kills. On a slow machine the random delays can
  // all fall before the first commit: then one more compacting child runs until one has.
  const auto committed = [&] {
    return in_child([&] {
      std::size_t n = 0;
      const int rc = check_consistent(dir.path(), session_id, &n);
      return rc != 0 ? rc : (n > 0 ? 0 : 5);
    });
  };
  if (committed() == 5) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) append_and_compact_forever(dir.path(), session_id);
    // Only the count is read while it writes; consistency is checked once it is gone.
    const auto none_yet = [&] {
      return in_child([&] {
               std::size_t n = 0;
               (void)check_consistent(dir.path(), session_id, &n);
               return n > 0 ? 0 : 5;
             }) != 0;
    };
    for (int i = 0; i < 600 && none_yet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(committed(), 0);
  (void)records;
}

}  // namespace
}  // namespace vq::compaction
