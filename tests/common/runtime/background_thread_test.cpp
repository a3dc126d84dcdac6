// Background threads: they run their job under their name and are counted until they end.
#include "common/runtime/background_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <string>

namespace vq::rt {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThread, RunsNamedAndIsCountedUntilItEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> named;
  ASSERT_TRUE(start_background_thread("velquine-a-very-long-name", [released, &named] {
    char name[16] = {};
    ::pthread_getname_np(pthread_self(), name, sizeof name);
    named.set_value(name);
    released.wait();
    throw std::runtime_error("swallowed");
  }));
  EXPECT_EQ(named.get_future().get(), "velquine-a-very");
  EXPECT_FALSE(wait_background_threads(50ms));  // still held
  release.set_value();
  EXPECT_TRUE(wait_background_threads(10s));
}

}  // namespace
}  // namespace vq::rt
