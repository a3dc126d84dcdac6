#include "biz/daemon/periodic_system_cleanup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log/capture.hpp"

namespace vq::daemon {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds: the loop runs on the runtime's threads.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class PeriodicCleanupTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);
  struct Runs {
    std::mutex mu;
    std::vector<std::int64_t> at;
    std::size_t count() {
      std::lock_guard lock(mu);
      return at.size();
    }
  };
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  // What the n-th run does: 0 reports, 1 fails, 2 faults.
  std::shared_ptr<std::vector<int>> script = std::make_shared<std::vector<int>>();

  rt::JoinHandle<void> start() {
    PeriodicCleanupOptions options;
    options.interval_ms = 1000;
    options.slice = 1ms;
    options.wall_clock = [clock = clock] { return clock->load(); };
    options.run = [runs = runs, script = script](std::int64_t now) {
      std::size_t n;
      {
        std::lock_guard lock(runs->mu);
        runs->at.push_back(now);
        n = runs->at.size() - 1;
      }
      const int action = n < script->size() ? (*script)[n] : 0;
      if (action == 1) throw Error("[STORAGE] disk gone");
      if (action == 2) throw std::runtime_error("boom");
      return SystemGcSummary{2, 300, 4, 5};
    };
    return rt::spawn(run_periodic_system_cleanup(std::move(options)));
  }
  // Gives the loop time to act on a clock it must ignore.
  static void settle() { std::this_thread::sleep_for(30ms); }
};

TEST_F(PeriodicCleanupTest, RunsOneIntervalAfterStartAndNeverMakesUpMissedTicks) {
  auto loop = start();
  settle();
  clock->store(999);
  settle();
  EXPECT_EQ(runs->count(), 0u);

  clock->store(1000);
  ASSERT_TRUE(eventually([&] { return runs->count() == 1; }));
  EXPECT_EQ(runs->at[0], 1000);

  clock->store(1000 + 72'000);  // the machine slept through many ticks
  ASSERT_TRUE(eventually([&] { return runs->count() == 2; }));
  settle();
  EXPECT_EQ(runs->count(), 2u);

  clock->store(73'999);
  settle();
  EXPECT_EQ(runs->count(), 2u);
  clock->store(74'000);
  EXPECT_TRUE(eventually([&] { return runs->count() == 3; }));
  loop.abort();
}

TEST_F(PeriodicCleanupTest, LogsEachOutcomeAndKeepsGoing) {
  *script = {1, 2, 0};
  log::ScopedCapture capture("info");
  auto loop = start();
  for (std::int64_t tick = 1; tick <= 3; ++tick) {
    settle();
    clock->store(tick * 1000);
    ASSERT_TRUE(eventually([&] { return runs->count() == static_cast<std::size_t>(tick); }));
  }
  ASSERT_TRUE(eventually([&] { return !capture.find("periodic system gc completed").empty(); }));
  const auto failed = capture.find("periodic system gc failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("error"), "[STORAGE] disk gone");
  const auto faulted = capture.find("periodic system gc task failed");
  ASSERT_EQ(faulted.size(), 1u);
  EXPECT_EQ(faulted[0].field("error"), "boom");
  const auto done = capture.find("periodic system gc completed")[0];
  EXPECT_EQ(done.level, log::Level::info);
  EXPECT_EQ(done.field("agents"), "2");
  EXPECT_EQ(done.field("freed_bytes"), "300");
  EXPECT_EQ(done.field("pruned_events"), "4");
  EXPECT_EQ(done.field("pruned_schedule_runs"), "5");
  loop.abort();
}

TEST_F(PeriodicCleanupTest, SpawnsOncePerProcess) {
  EXPECT_TRUE(spawn_periodic_system_cleanup());
  EXPECT_FALSE(spawn_periodic_system_cleanup());
}

}  // namespace
}  // namespace vq::daemon
