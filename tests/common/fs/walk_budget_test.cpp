#include "common/fs/walk_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/runtime/runtime.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(WalkBudget, EndsAtItsEntriesItsTimeOrItsRequest) {
  WalkBudget three(3, 10s);
  EXPECT_TRUE(three.take());
  EXPECT_TRUE(three.take());
  EXPECT_TRUE(three.take());
  EXPECT_FALSE(three.spent());
  EXPECT_FALSE(three.take());
  EXPECT_TRUE(three.spent());
  EXPECT_FALSE(three.take());  // stays spent

  WalkBudget brief(kRequestWalkEntries, 30ms);
  EXPECT_TRUE(brief.take());
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(brief.take());

  // A walk on the blocking pool whose request went away ends, though entries and time remain.
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto taken = std::make_shared<std::atomic<long>>(-1);
  runtime->block_on([taken]() -> rt::Task<void> {
    auto walk = [taken] {
      WalkBudget budget(~std::size_t{0}, std::chrono::hours(1));
      long n = 0;
      while (budget.take()) {
        ++n;
        std::this_thread::sleep_for(1ms);
      }
      taken->store(n);
    };
    EXPECT_FALSE(co_await rt::timeout(50ms, rt::spawn_blocking(std::move(walk))));
    for (int i = 0; i < 4000 && taken->load() < 0; ++i) co_await rt::sleep(5ms);
  }());
  EXPECT_GE(taken->load(), 0);
}

}  // namespace
}  // namespace vq
