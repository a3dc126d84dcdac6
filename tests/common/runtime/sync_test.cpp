#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <vector>

#include "common/runtime/keyed_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/runtime_test_support.hpp"
#include "common/runtime/sync.hpp"

namespace vq::rt {
namespace {

using namespace std::chrono_literals;
using testing::abort_and_join;
using testing::RuntimeTest;
using testing::wake_then_cancel;
using testing::yield;

TEST_F(RuntimeTest, MutexKeepsCriticalSectionsApartAcrossAwaits) {
  run([]() -> Task<void> {
    auto m = std::make_shared<Mutex>();
    auto counter = std::make_shared<int>(0);
    auto inside = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(spawn([](std::shared_ptr<Mutex> m, std::shared_ptr<int> counter,
                               std::shared_ptr<std::atomic<int>> inside) -> Task<void> {
        for (int i = 0; i < 50; ++i) {
          auto g = co_await m->lock();
          EXPECT_EQ(++*inside, 1);
          const int seen = *counter;
          co_await yield();
          *counter = seen + 1;
          --*inside;
        }
      }(m, counter, inside)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(*counter, 400);
    EXPECT_FALSE(m->is_locked());
  }());
}

TEST_F(RuntimeTest, CancelledMutexWaiterNeverKeepsTheLock) {
  run([]() -> Task<void> {
    Mutex m;
    // Cancelled while queued: the next waiter gets the lock, not the cancelled one.
    auto held = co_await m.lock();
    EXPECT_FALSE(co_await timeout(2ms, m.lock()));
    EXPECT_FALSE(m.try_lock());  // still held by `held`, and no one else queued
    held.unlock();
    EXPECT_TRUE(m.try_lock().has_value());

    // Cancelled just after the lock was handed over to it: it hands it back.
    held = co_await m.lock();
    auto* h = &held;
    EXPECT_TRUE(co_await wake_then_cancel(m.lock(), [h] { h->unlock(); }));
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(RuntimeTest, AbortRacingUnlockLeavesTheMutexFree) {
  run([]() -> Task<void> {
    auto m = std::make_shared<Mutex>();
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m->lock();
      auto waiter = spawn([](std::shared_ptr<Mutex> m) -> Task<void> {
        auto g = co_await m->lock();
        co_await yield();
      }(m));
      co_await yield();
      if (i % 2 == 0) {
        waiter.abort();
        g.unlock();
      } else {
        g.unlock();
        waiter.abort();
      }
      try {
        co_await waiter.join();
      } catch (const TaskAborted&) {
      }
      EXPECT_FALSE(m->is_locked()) << i;
    }
  }());
}

TEST_F(RuntimeTest, SemaphoreServesWaitersInArrivalOrder) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    auto one = sem.try_acquire(1);
    EXPECT_TRUE(one);
    EXPECT_FALSE(sem.try_acquire(1));

    // A waiter for two queues ahead of a later waiter for one.
    auto order = std::make_shared<std::vector<int>>();
    const Semaphore* s = &sem;
    auto big = spawn([](const Semaphore* s, std::shared_ptr<std::vector<int>> order) -> Task<void> {
      auto p = co_await s->acquire(2);
      order->push_back(2);
    }(s, order));
    co_await yield();
    auto small = spawn([](const Semaphore* s, std::shared_ptr<std::vector<int>> order) -> Task<void> {
      auto p = co_await s->acquire(1);
      order->push_back(1);
    }(s, order));
    co_await yield();
    sem.add_permits(1);  // one free: enough for `small`, but `big` came first
    co_await yield();
    EXPECT_FALSE(small.is_finished());
    one.reset();  // two free: `big` goes, then `small`
    co_await big.join();
    co_await small.join();
    EXPECT_EQ(*order, (std::vector<int>{2, 1}));
    EXPECT_EQ(sem.available_permits(), 2u);
  }());
}

TEST_F(RuntimeTest, CancelledHeadWaiterLetsTheNextOneThrough) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    const Semaphore* s = &sem;
    auto big = spawn([](const Semaphore* s) -> Task<void> { auto p = co_await s->acquire(2); }(s));
    co_await yield();
    auto small = spawn([](const Semaphore* s) -> Task<std::size_t> {
      auto p = co_await s->acquire(1);
      co_return p.count();
    }(s));
    co_await yield();
    EXPECT_FALSE(small.is_finished());  // queued behind `big`
    big.abort();
    EXPECT_EQ(co_await small.join(), 1u);
    EXPECT_THROW(co_await big.join(), TaskAborted);
    EXPECT_EQ(sem.available_permits(), 1u);
  }());
}

TEST_F(RuntimeTest, ClosedSemaphoreFailsWaitersAndLaterAcquires) {
  run([]() -> Task<void> {
    auto sem = std::make_shared<Semaphore>(0);
    auto waiter = spawn([](std::shared_ptr<Semaphore> s) -> Task<void> { co_await s->acquire(); }(sem));
    co_await yield();
    sem->close();
    EXPECT_THROW(co_await waiter.join(), ClosedError);
    EXPECT_THROW(co_await sem->acquire(), ClosedError);
    sem->add_permits(1);
    EXPECT_FALSE(sem->try_acquire());
  }());
}

TEST_F(RuntimeTest, NotifyStoresOneWakeUpAndNotifyWaitersStoresNone) {
  run([]() -> Task<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // still only one stored
    EXPECT_TRUE(co_await timeout(1s, n.notified()));
    EXPECT_FALSE(co_await timeout(2ms, n.notified()));

    auto shared = std::make_shared<Notify>();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(spawn([](std::shared_ptr<Notify> n) -> Task<void> { co_await n->notified(); }(shared)));
    }
    co_await yield();
    shared->notify_waiters();
    for (auto& w : waiters) co_await w.join();
    EXPECT_FALSE(co_await timeout(2ms, shared->notified()));  // nothing stored
  }());
}

TEST_F(RuntimeTest, NotifyWakeUpIsPassedOnByACancelledWaiter) {
  run([]() -> Task<void> {
    Notify n;
    const Notify* p = &n;
    EXPECT_TRUE(co_await wake_then_cancel(n.notified(), [p] { p->notify_one(); }));
    // The cancelled waiter did not swallow the wake-up: it is stored for the next one.
    EXPECT_TRUE(co_await timeout(1s, n.notified()));
  }());
}

TEST_F(RuntimeTest, CancellationTokenWakesWaitersAndCascadesToChildrenOnly) {
  run([]() -> Task<void> {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    auto waiter = spawn([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(grandchild));
    co_await yield();

    child.cancel();
    co_await waiter.join();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());  // never upwards

    auto other = parent.child_token();
    parent.cancel();
    EXPECT_TRUE(other.is_cancelled());
    EXPECT_TRUE(parent.child_token().is_cancelled());  // a child of a cancelled token
    EXPECT_TRUE(co_await timeout(1s, parent.cancelled()));
  }());
}

// The quiet wait beside each awaited event: a race it loses ends it without a stop seen and the
// token untouched; aborted from outside it ends false; a cancel (before or while it waits) makes
// it true.
TEST_F(RuntimeTest, QuietCancellationWaitTellsAStopFromALostRace) {
  run([]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    CancellationToken token;
    for (int i = 0; i < 3; ++i) {
      auto raced = co_await (sleep(1ms) || token.cancelled_quietly());
      EXPECT_EQ(raced.index(), 0u);
    }
    EXPECT_FALSE(token.is_cancelled());

    auto aborted = spawn([](CancellationToken t) -> Task<bool> { co_return co_await t.cancelled_quietly(); }(token));
    co_await yield();
    EXPECT_FALSE(co_await abort_and_join(std::move(aborted)));  // no stop seen
    EXPECT_FALSE(token.is_cancelled());

    auto waiting = spawn([](CancellationToken t) -> Task<bool> { co_return co_await t.cancelled_quietly(); }(token));
    co_await yield();
    token.cancel();
    EXPECT_TRUE(co_await waiting.join());
    EXPECT_TRUE(co_await token.cancelled_quietly());
  }());
}

// Keys come from callers: a key's mutex goes once nobody holds or waits for it, while one held
// across any number of other keys stays the one every locker of its key waits for.
TEST_F(RuntimeTest, KeyedMutexesLetIdleKeysGoAndKeepHeldOnes) {
  run([]() -> Task<void> {
    KeyedMutexes locks;
    MutexGuard held = co_await locks.lock("held");
    for (int i = 0; i < 10000; ++i) {
      MutexGuard g = co_await locks.lock("key-" + std::to_string(i));
    }
    EXPECT_LE(locks.size(), 64u);
    // Still exclusive: a second locker of "held" waits until it is let go.
    auto second = locks.lock("held");
    const bool second_got_it = (co_await timeout(50ms, std::move(second))).has_value();
    EXPECT_FALSE(second_got_it);
    held.unlock();
    auto third = locks.lock("held");
    const bool third_got_it = (co_await timeout(5s, std::move(third))).has_value();
    EXPECT_TRUE(third_got_it);
  }());
}

}  // namespace
}  // namespace vq::rt
