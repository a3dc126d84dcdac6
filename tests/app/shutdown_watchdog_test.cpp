// The stop's last resort: once its budget is spent the watchdog ends the process, whatever is
// still running (in process, its ending replaced so the test sees it instead of ending; and
// through the binary, with a job held in a blocking call).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/shutdown.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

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

// A file under a lease held here: whoever opens it waits in the open until the lease is given
// up, or until the kernel's lease-break time (/proc/sys/fs/lease-break-time) has passed.
class LeasedFile {
 public:
  explicit LeasedFile(const std::filesystem::path& path) {
    // The kernel tells the holder that someone waits with SIGIO, which would end this process.
    previous_ = ::signal(SIGIO, SIG_IGN);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path};
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    leased_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~LeasedFile() {
    if (fd_ >= 0) ::close(fd_);  // gives the lease up
    ::signal(SIGIO, previous_);
  }
  LeasedFile(const LeasedFile&) = delete;
  LeasedFile& operator=(const LeasedFile&) = delete;

  bool leased() const { return leased_; }
  // True once someone waits in an open of the file.
  bool waited_for() const { return ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

 private:
  int fd_ = -1;
  bool leased_ = false;
  sighandler_t previous_ = SIG_DFL;
};

int lease_break_seconds() {
  std::ifstream in("/proc/sys/fs/lease-break-time");
  int seconds = 0;
  in >> seconds;
  return seconds;
}

// A job held in a blocking call (the daemon's open of a database file that a lease holds) does
// not keep the daemon past its stop: SIGTERM ends the process within the stop's 10 s, well before
// the call could return.
TEST(ShutdownWatchdogDaemon, AJobHeldInABlockingCallDoesNotKeepTheProcessPastTheStop) {
  constexpr auto kHarnessDeadline = std::chrono::seconds(30);  // the stated 10 s and a margin
  if (lease_break_seconds() < 40) GTEST_SKIP() << "the lease-break time here is too short to hold a call";
  test::ScratchDir dir;
  const std::filesystem::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", "watchdog-token"}, {"HOME", dir.path().string()}},
                              {}});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  // The default agent's session database, not made yet on a fresh data directory: creating a
  // session opens it.
  const std::filesystem::path database = data_dir / "agents" / "agt_default" / "session.db";
  ASSERT_FALSE(std::filesystem::exists(database));
  LeasedFile lease(database);
  ASSERT_TRUE(lease.leased());
  auto creating = std::async(std::launch::async, [port] {
    try {
      return test::http_call(port, {"POST",
                                    "/api/rpc/session/chat/create",
                                    {{"content-type", "application/json"}, {"authorization", "Bearer watchdog-token"}},
                                    "{}"})
          .status;
    } catch (const std::exception&) {
      return 0u;  // the daemon went while the call waited
    }
  });
  const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!lease.waited_for() && std::chrono::steady_clock::now() < held_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(lease.waited_for()) << "the daemon never came to open the database";

  daemon.send_signal(SIGTERM);
  const int status = daemon.wait_exit(kHarnessDeadline);
  EXPECT_EQ(status, 0) << "the daemon did not end on SIGTERM while a job was held (-1: killed after "
                       << kHarnessDeadline.count() << " s)\n"
                       << daemon.err();
  EXPECT_EQ(creating.get(), 0u);  // never answered: the process ended under it
}

}  // namespace
}  // namespace vq::app
