#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/runtime_test_support.hpp"
#include "common/runtime/sync.hpp"
#include "common/runtime/worker_thread.hpp"

namespace vq::rt {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::yield;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct Boom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A gate that blocking jobs wait on, with a count of those currently inside.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  bool open = false;

  void pass() {
    std::unique_lock lk(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
  }
  void wait_inside(int n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return inside == n; });
  }
  bool wait_inside_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return inside == n; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// Holds a thread back at its very end (a thread-local's destructor runs as its thread exits),
// then counts it as ended. A thread that was joined has been through this whole; one left to end
// on its own is still held for a while after whoever let it go has moved on.
constexpr auto kExitHold = 500ms;
struct ExitHold {
  std::shared_ptr<std::atomic<int>> ended;
  ~ExitHold() {
    if (!ended) return;
    std::this_thread::sleep_for(kExitHold);
    ended->fetch_add(1);
  }
};
thread_local ExitHold t_exit_hold;

// Worker threads found by tasks that each hold their thread until all are held: as many
// distinct threads as there are tasks. With `ended`, each found worker is held back at its exit
// (ExitHold) and counted there.
struct HeldWorkers {
  explicit HeldWorkers(std::ptrdiff_t n) : all_in(n) {}
  std::latch all_in;
  std::mutex mu;
  std::set<pid_t> tids;
  bool refused_block_on = false;
  std::shared_ptr<std::atomic<int>> ended;
};

Task<void> hold_a_worker(std::shared_ptr<HeldWorkers> held, std::shared_ptr<Runtime> rt) {
  {
    std::lock_guard lk(held->mu);
    held->tids.insert(::gettid());
    if (held->ended) t_exit_hold.ended = held->ended;
    try {
      rt->block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      held->refused_block_on = true;  // still known for a worker
    }
  }
  held->all_in.arrive_and_wait();
  co_return;
}

std::set<pid_t> every_worker(const std::shared_ptr<Runtime>& rt, std::shared_ptr<std::atomic<int>> ended = nullptr) {
  const auto n = static_cast<std::ptrdiff_t>(rt->worker_count());
  auto held = std::make_shared<HeldWorkers>(n);
  held->ended = std::move(ended);
  std::vector<JoinHandle<void>> tasks;
  for (std::ptrdiff_t i = 0; i < n; ++i) tasks.push_back(spawn(hold_a_worker(held, rt)));
  for (auto& t : tasks) rt->block_on(t.join());
  EXPECT_TRUE(held->refused_block_on);
  return held->tids;
}

TEST(DefaultWorkerThreads, ClampsAvailableParallelismToTwoThroughEight) {
  struct Case {
    unsigned available;
    std::size_t workers;
  };
  for (const Case c : {Case{0, 4}, Case{1, 2}, Case{2, 2}, Case{5, 5}, Case{8, 8}, Case{16, 8}}) {
    EXPECT_EQ(default_worker_threads(c.available), c.workers) << c.available;
  }
}

TEST(RuntimeCurrent, ThrowsWhenNoRuntimeIsLive) { EXPECT_THROW(Runtime::current(), std::logic_error); }

TEST_F(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(run([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(run([]() -> Task<int> {
                 co_await yield();
                 throw Boom("main failed");
               }()),
               Boom);
  EXPECT_EQ(&Runtime::current(), rt_.get());
}

TEST_F(RuntimeTest, BlockOnFromAWorkerIsRefused) {
  auto rt = rt_;
  EXPECT_THROW(run([rt]() -> Task<void> {
                 rt->block_on([]() -> Task<void> { co_return; }());
                 co_return;
               }()),
               std::logic_error);
}

TEST_F(RuntimeTest, WorkerAndBlockingThreadsCarryTheRuntimeName) {
  EXPECT_EQ(rt_->worker_count(), 4u);
  auto [worker, blocking] = run([]() -> Task<std::pair<std::string, std::string>> {
    std::string w = thread_name();
    std::string b = co_await spawn_blocking([] { return thread_name(); });
    co_return std::pair{w, b};
  }());
  EXPECT_EQ(worker, "velquined-rt");
  EXPECT_EQ(blocking, "velquined-rt");
}

TEST_F(RuntimeTest, SpawnBlockingDeliversValuesAndExceptions) {
  run([]() -> Task<void> {
    EXPECT_EQ(co_await spawn_blocking([] { return std::string("done"); }), "done");
    try {
      co_await spawn_blocking([]() -> int { throw Boom("disk on fire"); });
      ADD_FAILURE() << "no exception";
    } catch (const Boom& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    // The pool is still usable afterwards.
    co_await spawn_blocking([] {});
  }());
}

// A job whose awaiter is cancelled runs on, but can see it: it stops early. The flag is the
// job's own (the next job on that thread starts without it) and is never set off the pool.
TEST_F(RuntimeTest, BlockingJobSeesItsAwaiterCancelled) {
  run([]() -> Task<void> {
    EXPECT_FALSE(blocking_job_cancelled());
    auto saw = std::make_shared<std::atomic<int>>(0);  // 1: ran out its time, 2: saw the cancel
    auto job = [saw] {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!blocking_job_cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      saw->store(blocking_job_cancelled() ? 2 : 1);
    };
    EXPECT_FALSE(co_await timeout(100ms, spawn_blocking(std::move(job))));
    for (int i = 0; i < 2000 && saw->load() == 0; ++i) co_await sleep(5ms);
    EXPECT_EQ(saw->load(), 2);
    EXPECT_FALSE(co_await spawn_blocking([] { return blocking_job_cancelled(); }));
    EXPECT_FALSE(blocking_job_cancelled());
  }());
}

TEST_F(RuntimeTest, BlockingPoolNeverExceedsItsCap) {
  auto rt = Runtime::create({.worker_threads = 2, .max_blocking_threads = 3});
  auto gate = std::make_shared<Gate>();
  std::vector<JoinHandle<void>> jobs;
  rt->block_on([gate, &jobs]() -> Task<void> {
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(spawn([](std::shared_ptr<Gate> gate) -> Task<void> {
        auto pass = [gate] { gate->pass(); };
        co_await spawn_blocking(std::move(pass));
      }(gate)));
    }
    co_return;
  }());
  gate->wait_inside(3);
  EXPECT_EQ(rt->blocking_thread_count(), 3u);
  gate->release();
  rt->block_on([&jobs]() -> Task<void> {
    for (auto& j : jobs) co_await j.join();
  }());
  EXPECT_EQ(gate->most, 3);
}

// Jobs handed over together to a pool whose threads are all idle each wake a thread of their
// own: with no room for another thread, a lost wake would leave a job waiting for good.
TEST_F(RuntimeTest, IdleBlockingThreadsAreWokenOneAJob) {
  constexpr int kThreads = 4;
  auto rt = Runtime::create({.worker_threads = 2, .max_blocking_threads = kThreads});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto gate = std::make_shared<Gate>();
    std::vector<JoinHandle<void>> jobs;
    rt->block_on([gate, &jobs]() -> Task<void> {
      for (int i = 0; i < kThreads; ++i) {
        jobs.push_back(spawn([](std::shared_ptr<Gate> gate) -> Task<void> {
          auto pass = [gate] { gate->pass(); };
          co_await spawn_blocking(std::move(pass));
        }(gate)));
      }
      co_return;
    }());
    const bool all_inside = gate->wait_inside_for(kThreads, 10s);
    gate->release();
    ASSERT_TRUE(all_inside);
    rt->block_on([&jobs]() -> Task<void> {
      for (auto& j : jobs) co_await j.join();
    }());
  }
  EXPECT_EQ(rt->blocking_thread_count(), static_cast<std::size_t>(kThreads));
}

TEST_F(RuntimeTest, IdleBlockingThreadsExitAfterKeepAlive) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_keep_alive = 0s});
  rt->block_on([]() -> Task<void> { co_await spawn_blocking([] {}); }());
  for (int i = 0; i < 2000 && rt->blocking_thread_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt->blocking_thread_count(), 0u);
}

TEST_F(RuntimeTest, JoinReturnsValueOrRethrowsAndDroppingTheHandleKeepsTheTaskRunning) {
  run([]() -> Task<void> {
    auto ok = spawn([]() -> Task<int> {
      co_await yield();
      co_return 7;
    }());
    EXPECT_EQ(co_await ok.join(), 7);
    EXPECT_TRUE(ok.is_finished());

    auto bad = spawn([]() -> Task<void> {
      co_await yield();
      throw Boom("task failed");
    }());
    EXPECT_THROW(co_await bad.join(), Boom);

    // A detached task whose handle is dropped still runs to its end.
    auto [tx, rx] = oneshot::channel<int>();
    {
      auto dropped = spawn([](oneshot::Sender<int> tx) -> Task<void> {
        co_await yield();
        tx.send(5);
      }(std::move(tx)));
    }
    EXPECT_EQ(co_await rx.recv(), 5);
  }());
}

TEST_F(RuntimeTest, AbortStopsAWaitingTaskAndJoinReportsIt) {
  run([]() -> Task<void> {
    auto cleaned = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn([](std::shared_ptr<std::atomic<bool>> cleaned) -> Task<void> {
      struct OnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~OnExit() { *flag = true; }
      } on_exit{cleaned};
      co_await sleep(1h);
    }(cleaned));
    co_await yield();
    h.abort();
    EXPECT_THROW(co_await h.join(), TaskAborted);
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(*cleaned);
  }());
}

TEST_F(RuntimeTest, TimeoutPassesOnTheTasksFailureAtOnce) {
  run([]() -> Task<void> {
    auto failing = []() -> Task<int> {
      throw vq::Error("[INTERNAL] boom");
      co_return 0;
    };
    const auto started = std::chrono::steady_clock::now();
    // A long deadline: the failure must arrive when it happens, not when the timer fires.
    EXPECT_THROW(co_await timeout(60s, failing()), vq::Error);
    auto failing_void = []() -> Task<void> {
      throw vq::Error("[INTERNAL] boom");
      co_return;
    };
    EXPECT_THROW(co_await timeout(60s, failing_void()), vq::Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }());
}

TEST_F(RuntimeTest, TimeoutReturnsTheValueOrCancelsTheLoser) {
  run([]() -> Task<void> {
    EXPECT_EQ(co_await timeout(10s, []() -> Task<int> { co_return 3; }()), 3);
    EXPECT_TRUE(co_await timeout(10s, []() -> Task<void> { co_return; }()));

    // The slow side is cancelled and has unwound before timeout() returns.
    auto unwound = std::make_shared<bool>(false);
    Notify never;
    auto slow = [](std::shared_ptr<bool> unwound, const Notify* n) -> Task<int> {
      struct OnExit {
        std::shared_ptr<bool> flag;
        ~OnExit() { *flag = true; }
      } on_exit{unwound};
      co_await n->notified();
      co_return 1;
    };
    EXPECT_EQ(co_await timeout(5ms, slow(unwound, &never)), std::nullopt);
    EXPECT_TRUE(*unwound);

    // A blocking job that overruns does not hold up the awaiter.
    auto gate = std::make_shared<Gate>();
    auto pass = [gate] { gate->pass(); };
    EXPECT_FALSE(co_await timeout(5ms, spawn_blocking(std::move(pass))));
    gate->release();
  }());
}

TEST_F(RuntimeTest, WaitForSignalReturnsTheSignalThatArrived) {
  using namespace boost::asio::experimental::awaitable_operators;
  const int got = run([]() -> Task<int> {
    auto wait = wait_for_signal({SIGUSR2, SIGUSR1});
    auto both = co_await (std::move(wait) && []() -> Task<int> {
      co_await yield();  // the wait above is installed first
      ::raise(SIGUSR1);
      co_return 0;
    }());
    co_return std::get<0>(both);
  }());
  EXPECT_EQ(got, SIGUSR1);
}

TEST_F(RuntimeTest, ShutdownEndsTasksBlockedOnEveryKindOfWait) {
  auto m = std::make_shared<Mutex>();
  auto n = std::make_shared<Notify>();
  auto [tx, rx] = mpsc::channel<int>(1);
  auto brx = std::make_shared<broadcast::Receiver<int>>();
  auto [btx, brx0] = broadcast::channel<int>(4);
  *brx = std::move(brx0);
  auto token = CancellationToken();

  std::vector<JoinHandle<void>> handles;
  rt_->block_on([&, rx = std::move(rx)]() mutable -> Task<void> {
    auto holder = spawn([](std::shared_ptr<Mutex> m) -> Task<void> {
      auto g = co_await m->lock();
      co_await sleep(1h);
    }(m));
    co_await yield();
    handles.push_back(holder);
    handles.push_back(spawn([](std::shared_ptr<Mutex> m) -> Task<void> { auto g = co_await m->lock(); }(m)));
    handles.push_back(spawn([](std::shared_ptr<Notify> n) -> Task<void> { co_await n->notified(); }(n)));
    handles.push_back(spawn([](mpsc::Receiver<int> rx) -> Task<void> { co_await rx.recv(); }(std::move(rx))));
    handles.push_back(spawn([](std::shared_ptr<broadcast::Receiver<int>> r) -> Task<void> {
      co_await r->recv();
    }(brx)));
    handles.push_back(spawn([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(token)));
    handles.push_back(spawn([](JoinHandle<void> h) -> Task<void> { co_await h.join(); }(holder)));
    handles.push_back(spawn([]() -> Task<void> { co_await spawn_blocking([] {}); }()));
    co_await yield();
  }());
  rt_->shutdown();
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(m->is_locked());  // the aborted holder released it
  EXPECT_THROW(Runtime::current(), std::logic_error);
}

TEST_F(RuntimeTest, RenewedWorkersAreNewThreadsAndWorkGoesOnAcrossTheRenewal) {
  // Each old worker is held back at its exit: the renewal is done only once every one has ended.
  const auto ended = std::make_shared<std::atomic<int>>(0);
  const std::set<pid_t> before = every_worker(rt_, ended);
  ASSERT_EQ(before.size(), 4u);
  // A task waiting across the renewal, and one the renewal's own task waits for.
  auto waiting = spawn([]() -> Task<int> {
    co_await sleep(50ms);
    co_return 7;
  }());
  rt_->block_on(rt_->renew_workers());
  EXPECT_EQ(ended->load(), 4) << "an old worker is still there";
  const std::set<pid_t> after = every_worker(rt_);
  EXPECT_EQ(after.size(), 4u);
  for (const pid_t tid : after) EXPECT_EQ(before.count(tid), 0u);
  EXPECT_EQ(rt_->worker_count(), 4u);
  EXPECT_EQ(rt_->block_on(waiting.join()), 7);
  EXPECT_EQ(run([]() -> Task<std::string> { co_return thread_name(); }()), "velquined-rt");

  // Renewals one after another, and one still going when the runtime shuts down.
  rt_->block_on(rt_->renew_workers());
  rt_->block_on(rt_->renew_workers());
  EXPECT_EQ(every_worker(rt_).size(), 4u);
  auto unfinished = spawn(rt_->renew_workers());
  rt_->shutdown();
  EXPECT_TRUE(unfinished.is_finished());
}

// A handle may be let go after its runtime is gone (a plugin host thread can hold one past the
// daemon's shutdown): a finished task keeps nothing that points into the dead runtime.
TEST(RuntimeLifetime, HandlesMayOutliveTheirRuntime) {
  std::vector<JoinHandle<void>> handles;
  {
    auto rt = Runtime::create({.worker_threads = 2});
    rt->block_on([&]() -> Task<void> {
      handles.push_back(spawn([]() -> Task<void> { co_await yield(); }()));
      handles.push_back(spawn([]() -> Task<void> { co_await sleep(1h); }()));  // aborted by the shutdown
      co_await handles[0].join();
    }());
    rt->shutdown();
  }
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());
  handles.clear();
}

}  // namespace
}  // namespace vq::rt
