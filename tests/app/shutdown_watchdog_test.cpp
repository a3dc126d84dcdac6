// The stop's last resort: once its budget is spent the watchdog ends the process, whatever is
// still running (here its ending is replaced, so the test sees it instead of ending).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/shutdown.hpp"

namespace vq::app {
namespace {

TEST(ShutdownWatchdog, EndsTheProcessOnceTheBudgetIsSpent) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int endings = 0;
  };
  auto seen = std::make_shared<Seen>();
  const auto end = [seen] {
    const std::lock_guard lock(seen->mu);
    ++seen->endings;
    seen->cv.notify_all();
  };
  arm_shutdown_watchdog(std::chrono::milliseconds(20), end);
  arm_shutdown_watchdog(std::chrono::milliseconds(20), end);  // armed once: no second ending
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen->endings > 0; }));
  EXPECT_EQ(seen->endings, 1);
}

}  // namespace
}  // namespace vq::app
