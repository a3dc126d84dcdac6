#pragma once
// Small helpers shared by the runtime tests.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "common/runtime/runtime.hpp"

namespace vq::rt::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  std::shared_ptr<Runtime> rt_ = Runtime::create({.worker_threads = 4});
};

// Lets other work on the same executor run first.
inline Task<void> yield() { co_await sleep(std::chrono::steady_clock::duration::zero()); }

inline Task<void> call(std::function<void()> fn) {
  co_await yield();  // a context switch, so the finish is reported at once to a race
  fn();
}

// Aborts `task` and joins it: what it ended with, or false when the abort reached it before
// it ended (the join then reports the cancellation).
inline Task<bool> abort_and_join(JoinHandle<bool> task) {
  task.abort();
  try {
    co_return co_await task.join();
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  co_return false;
}

// Races `waiter` (which must be parked by the time `wake` runs) against `wake`: `wake`
// finishes first, so the waiter is cancelled just after being woken. Returns true when the
// race ended the way it was staged (wake won).
template <class T>
Task<bool> wake_then_cancel(Task<T> waiter, std::function<void()> wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(waiter) || call(std::move(wake)));
  // `||` flattens a variant result; the wake's alternative is always the last one.
  co_return r.index() == std::variant_size_v<decltype(r)> - 1;
}

}  // namespace vq::rt::testing
