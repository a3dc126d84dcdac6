#include "common/runtime/runtime.hpp"
#include "common/runtime/worker_thread.hpp"
#include "common/log/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/runtime/detail/parking.hpp"
#include "common/runtime/parallelism.hpp"
#include "common/runtime/sync.hpp"

namespace vq::rt {

namespace asio = boost::asio;
using boost::system::error_code;

std::size_t default_worker_threads(unsigned cpus) noexcept {
  if (cpus == 0) return 4;
  return std::clamp<std::size_t>(cpus, 2, 8);
}

bool is_cancellation(const std::exception& e) noexcept {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

void throw_cancellation() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace detail {

namespace {
thread_local Runtime* t_current = nullptr;
thread_local bool t_worker = false;  // an io worker: blocking here would stall the runtime
// On an io worker: its runtime, and the renewal it was started in (0: at the start).
thread_local const void* t_worker_of = nullptr;
thread_local std::uint64_t t_worker_generation = 0;
// On a pool thread: the cancellation flag of the blocking call it runs.
thread_local const std::atomic<bool>* t_job_cancelled = nullptr;

std::mutex g_live_mutex;
std::vector<Runtime*> g_live;  // live runtimes in creation order

void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

// Task state shared by the spawner's JoinHandle and the running coroutine.
class TaskControl : public ParkingLot {
 public:
  std::atomic<bool> finished{false};
  bool abort_requested = false;  // under mutex
  std::exception_ptr error;      // under mutex; set once finished
  std::condition_variable finished_cv;
  asio::cancellation_signal signal;  // touched only on the task's strand
  asio::any_io_executor strand;

  void finish(std::exception_ptr ep) {
    std::lock_guard lk(mutex);
    error = std::move(ep);
    finished.store(true);
    wake_all(0);
    finished_cv.notify_all();
  }

  // Called on the task's strand once it has finished. A JoinHandle may outlive the runtime (a
  // plugin host thread can hold one), and the strand and the cancellation handler both point
  // into the io_context: let go of them while it is alive.
  void release_executor() {
    asio::any_io_executor released;
    {
      std::lock_guard lk(mutex);
      released = std::move(strand);
      strand = asio::any_io_executor();
    }
    signal.slot().clear();
  }
};

// Threads for blocking work: grown on demand up to a cap, idle ones exit after keep-alive.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(Runtime* owner, std::size_t max_threads, std::chrono::seconds keep_alive, std::string name)
      : owner_(owner), max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive),
        name_(std::move(name)) {}

  // The last owner can be a pool thread itself; threads nobody joined are released.
  ~BlockingPool() {
    for (auto& t : exited_)
      if (t.joinable()) t.detach();
    for (auto& [id, t] : running_)
      if (t.joinable()) t.detach();
  }

  // False when the pool has been shut down.
  bool submit(std::function<void()> job) {
    std::vector<std::thread> exited;
    Parked* wake = nullptr;
    {
      std::lock_guard lk(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(job));
      if (!parked_.empty()) {
        wake = parked_.back();
        parked_.pop_back();
        wake->woken = true;
      } else if (threads_ < max_threads_) {
        ++threads_;
        std::thread t([self = shared_from_this()] { self->worker(); });
        const auto id = t.get_id();
        running_.emplace(id, std::move(t));
      }  // else every thread is busy: the first to finish takes the job
      exited.swap(exited_);
    }
    // Woken after the lock is let go, so the woken thread does not stop at once on the lock.
    // Its place outlives the thread (see Parked), so a wake that comes late is only spurious.
    if (wake) wake->cv.notify_one();
    join_all(exited);
    return true;
  }

  std::size_t thread_count() const {
    std::lock_guard lk(mutex_);
    return threads_;
  }
  std::size_t max_threads() const noexcept { return max_threads_; }

  bool on_pool_thread() const { return t_in_pool_ == this; }

  // Drops queued jobs; waits for running ones unless called from a pool thread.
  void shutdown() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lk(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    for (Parked* parked : parked_) {
      parked->woken = true;
      parked->cv.notify_one();
    }
    parked_.clear();
    std::vector<std::thread> exited;
    if (!on_pool_thread()) {
      done_cv_.wait(lk, [&] { return threads_ == 0; });
    } else {
      // A pool thread cannot join itself; it is released instead.
      if (auto it = running_.find(std::this_thread::get_id()); it != running_.end()) {
        it->second.detach();
        running_.erase(it);
      }
    }
    exited.swap(exited_);
    lk.unlock();
    join_all(exited);
  }

 private:
  void worker() {
    name_this_thread(name_);
    t_current = owner_;
    t_in_pool_ = this;
    std::unique_lock lk(mutex_);
    Parked* parked = nullptr;
    if (spare_parked_.empty()) {
      parked = places_.emplace_back(std::make_unique<Parked>()).get();
    } else {
      parked = spare_parked_.back();
      spare_parked_.pop_back();
    }
    for (;;) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
        continue;
      }
      if (stopping_) break;
      parked->woken = false;
      parked_.push_back(parked);
      if (!parked->cv.wait_for(lk, keep_alive_, [&] { return parked->woken; })) {
        // Idle for the keep-alive: while it was parked, every job woke another thread.
        std::erase(parked_, parked);
        break;
      }
    }
    spare_parked_.push_back(parked);
    // The thread is joined by the next submit or by shutdown, so thread-local state (ours and
    // libraries') is torn down before the process can exit.
    if (auto it = running_.find(std::this_thread::get_id()); it != running_.end()) {
      exited_.push_back(std::move(it->second));
      running_.erase(it);
    }
    --threads_;
    done_cv_.notify_all();
    t_current = nullptr;
    t_in_pool_ = nullptr;
  }

  static void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  static thread_local const BlockingPool* t_in_pool_;

  Runtime* owner_;
  const std::size_t max_threads_;
  const std::chrono::seconds keep_alive_;
  const std::string name_;
  // An idle thread's place, with a condition variable of its own: on a shared one, the second of
  // two quick wakes could wait (asleep) until the first woken thread had run, and a runtime
  // thread that sleeps there may find its CPU taken by that thread for the whole job. Places are
  // kept for the pool's life and reused by later threads (at most one per thread running at once).
  struct Parked {
    std::condition_variable cv;
    bool woken = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;
  std::size_t threads_ = 0;
  std::vector<Parked*> parked_;  // idle threads, the latest parked last
  std::vector<std::unique_ptr<Parked>> places_;
  std::vector<Parked*> spare_parked_;  // places of no thread
  bool stopping_ = false;
};

thread_local const BlockingPool* BlockingPool::t_in_pool_ = nullptr;

class RuntimeImpl : public std::enable_shared_from_this<RuntimeImpl> {
 public:
  RuntimeImpl(Runtime* owner, const RuntimeOptions& options)
      : owner_(owner),
        io_(std::make_unique<asio::io_context>()),
        work_(asio::make_work_guard(*io_)),
        pool_(std::make_shared<BlockingPool>(owner, options.max_blocking_threads, options.blocking_keep_alive,
                                             options.thread_name)),
        name_(options.thread_name),
        worker_count_(options.worker_threads != 0 ? options.worker_threads
                                                  : default_worker_threads(available_parallelism())) {}

  void start() {
    std::lock_guard lk(workers_mutex_);
    for (std::size_t i = 0; i < worker_count_; ++i) {
      std::thread worker([self = shared_from_this()] { self->run_worker(0, std::thread(), nullptr); });
      workers_.push_back(std::move(worker));
    }
  }

  // Asks every worker to leave as it next takes work, for a new thread in its place; `done` runs
  // once each has been replaced, or after kRenewalLimit for those still not reached.
  void renew_workers(std::function<void()> done) {
    auto renewal = std::make_shared<Renewal>();
    std::size_t asks = 0;
    {
      std::lock_guard lk(workers_mutex_);
      if (!workers_stopping_) {
        asks = workers_.size();
        renewal->generation = ++generation_;
        renewal->left = asks;
        renewal->done = std::move(done);
        renewal->give_up = std::chrono::steady_clock::now() + kRenewalLimit;
      }
    }
    if (asks == 0) {
      if (done) done();
      return;
    }
    // An old worker takes at most one ask, since it leaves with it.
    for (std::size_t i = 0; i < asks; ++i) asio::post(*io_, [renewal, self = this] { self->on_ask(renewal); });
  }

  asio::any_io_executor executor() { return io_->get_executor(); }
  std::size_t worker_count() const noexcept { return worker_count_; }
  std::size_t blocking_thread_count() const { return pool_->thread_count(); }
  std::size_t max_blocking_threads() const noexcept { return pool_->max_threads(); }
  BlockingPool& pool() { return *pool_; }

  bool on_worker_thread() const { return t_worker_of == this; }
  bool on_own_thread() const { return on_worker_thread() || pool_->on_pool_thread(); }

  std::shared_ptr<TaskControl> spawn(Task<void> task) {
    auto c = std::make_shared<TaskControl>();
    c->strand = asio::make_strand(io_->get_executor());
    bool stopping = false;
    {
      std::lock_guard lk(tasks_mutex_);
      tasks_.emplace(c.get(), c);
      stopping = stopping_;
    }
    asio::co_spawn(c->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       c->signal.slot(), [c, rt = weak_from_this()](std::exception_ptr ep) {
                         c->finish(std::move(ep));
                         c->release_executor();
                         if (auto self = rt.lock()) self->forget(c.get());
                       }));
    if (stopping) abort_task(c);
    return c;
  }

  void shutdown() {
    std::vector<std::shared_ptr<TaskControl>> running;
    {
      std::lock_guard lk(tasks_mutex_);
      if (stopped_) return;
      stopped_ = stopping_ = true;
      for (auto& [key, weak] : tasks_) {
        if (auto c = weak.lock()) running.push_back(std::move(c));
      }
    }
    for (auto& c : running) abort_task(c);
    running.clear();

    const bool own_thread = on_own_thread();
    if (!own_thread) {
      // Aborted tasks unwind within a few handler runs; the bound only guards against a
      // task stuck in a wait that ignores cancellation.
      std::unique_lock lk(tasks_mutex_);
      tasks_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return tasks_.empty(); });
    }

    work_.reset();
    io_->stop();
    {
      // From now on no worker replaces itself: the list is final.
      std::lock_guard lk(workers_mutex_);
      workers_stopping_ = true;
    }
    for (auto& t : workers_) {
      if (own_thread) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    pool_->shutdown();

    std::lock_guard lk(tasks_mutex_);
    if (!tasks_.empty()) {
      // A task that never unwound may still be referenced from a wait queue; destroying the
      // io_context under it would be a use-after-free, so it is left allocated.
      std::fprintf(stderr, "[runtime] %zu task(s) did not stop at shutdown\n", tasks_.size());
      (void)io_.release();
    }
  }

 private:
  static constexpr std::chrono::seconds kRenewalLimit{2};

  struct Renewal {
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point give_up;
    std::atomic<std::size_t> left{0};
    std::function<void()> done;
    void one_done() {
      if (left.fetch_sub(1) == 1 && done) done();
    }
  };
  // Thrown out of io_->run() by a worker that is to be replaced; not a std::exception, so that
  // nothing on its way takes it for a handler's failure.
  struct RetireWorker {
    std::shared_ptr<Renewal> renewal;
  };

  void on_ask(const std::shared_ptr<Renewal>& renewal) {
    if (t_worker_of == this && t_worker_generation < renewal->generation) throw RetireWorker{renewal};
    if (std::chrono::steady_clock::now() >= renewal->give_up) {
      renewal->one_done();
      return;
    }
    // A new worker took the ask: it goes back a little later, for an old one. The old one may be
    // the thread waiting for events, which only an event or a timer wakes while others are idle.
    auto again = std::make_shared<asio::steady_timer>(*io_, std::chrono::milliseconds(2));
    again->async_wait([again, renewal, self = this](const error_code& ec) {
      if (ec) {
        renewal->one_done();
        return;
      }
      self->on_ask(renewal);
    });
  }

  // `previous`: the worker this one replaces, which has left the io_context and is exiting.
  void run_worker(std::uint64_t generation, std::thread previous, std::shared_ptr<Renewal> renewal) {
    if (previous.joinable()) previous.join();  // its thread's cached memory is back in its arena
    name_this_thread(name_);
    t_current = owner_;
    t_worker = true;
    t_worker_of = this;
    t_worker_generation = generation;
    if (renewal) renewal->one_done();
    for (;;) {
      try {
        io_->run();
        break;
      } catch (RetireWorker& r) {
        // Without a thread to take its place (none can be made now) this one serves on.
        if (!replace_this_worker(r.renewal)) continue;
        break;
      } catch (const std::exception& e) {
        // Only handlers outside spawn() can throw here; keep the worker alive.
        std::fprintf(stderr, "[runtime] uncaught exception in handler: %s\n", log::escape_controls(e.what()).c_str());
      } catch (...) {
        std::fprintf(stderr, "[runtime] uncaught exception in handler\n");
      }
    }
    t_current = nullptr;
    t_worker = false;
    t_worker_of = nullptr;
  }

  // Puts a new thread in the place of this worker, which leaves once this returns true (the new
  // thread tells the renewal once this one has exited). False: no thread could be made, and this
  // one is to serve on. At shutdown this one leaves without a successor (shutdown joins it).
  bool replace_this_worker(const std::shared_ptr<Renewal>& renewal) {
    std::lock_guard lk(workers_mutex_);
    const auto me = std::find_if(workers_.begin(), workers_.end(),
                                 [id = std::this_thread::get_id()](const std::thread& t) { return t.get_id() == id; });
    if (workers_stopping_ || me == workers_.end()) {
      renewal->one_done();
      return true;
    }
    // Shared, not moved into the new thread's closure: if the thread cannot be made, that closure is
    // destroyed, and this worker's handle must not be destroyed with it.
    auto previous = std::make_shared<std::thread>(std::move(*me));
    try {
      *me = std::thread([self = shared_from_this(), generation = generation_, previous, renewal] {
        self->run_worker(generation, std::move(*previous), renewal);
      });
    } catch (const std::system_error&) {
      *me = std::move(*previous);
      renewal->one_done();
      return false;
    }
    return true;
  }

  void forget(TaskControl* c) {
    std::lock_guard lk(tasks_mutex_);
    tasks_.erase(c);
    if (tasks_.empty()) tasks_cv_.notify_all();
  }

  Runtime* owner_;
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<BlockingPool> pool_;
  std::string name_;
  std::size_t worker_count_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;  // under workers_mutex_ until workers_stopping_
  bool workers_stopping_ = false;
  std::uint64_t generation_ = 0;  // of the latest renewal: workers started before it are asked to leave

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> tasks_;
  bool stopping_ = false;
  bool stopped_ = false;
};

std::shared_ptr<TaskControl> spawn_task(Task<void> task) {
  return Runtime::current().impl_->spawn(std::move(task));
}

std::shared_ptr<TaskControl> spawn_task_on(RuntimeImpl& rt, Task<void> task) { return rt.spawn(std::move(task)); }

bool task_finished(const TaskControl& c) noexcept { return c.finished.load(); }

void abort_task(const std::shared_ptr<TaskControl>& c) {
  asio::any_io_executor strand;
  {
    std::lock_guard lk(c->mutex);
    if (c->finished.load()) return;
    c->abort_requested = true;
    strand = c->strand;
  }
  // The signal belongs to the task's strand: emit it there, never from this thread.
  asio::post(strand, [c] {
    if (!c->finished.load()) c->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> wait_task(std::shared_ptr<TaskControl> c) {
  std::unique_lock lk(c->mutex);
  if (c->finished.load()) co_return;
  co_await park_or_throw(c, std::move(lk), 0);
}

void wait_task_blocking(TaskControl& c) {
  if (t_worker) {
    throw std::logic_error("block_on called from a runtime worker thread");
  }
  std::unique_lock lk(c.mutex);
  c.finished_cv.wait(lk, [&] { return c.finished.load(); });
}

void rethrow_task_failure(const TaskControl& c) {
  std::exception_ptr error;
  bool aborted = false;
  {
    std::lock_guard lk(const_cast<TaskControl&>(c).mutex);
    error = c.error;
    aborted = c.abort_requested;
  }
  if (!error) return;
  if (aborted) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw TaskAborted();
    } catch (...) {
    }
  }
  std::rethrow_exception(error);
}

namespace {
// A blocking call in flight: the awaiting coroutine's handler until it is resumed, either by
// the job finishing or by cancellation, whichever comes first.
struct BlockingCall {
  std::mutex mutex;
  // Set when the awaiter is cancelled; the job asks it through blocking_job_cancelled().
  std::atomic<bool> cancelled{false};
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  asio::any_io_executor executor;

  void complete(error_code ec) {
    std::unique_lock lk(mutex);
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    lk.unlock();
    asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

struct BlockingCanceller {
  std::weak_ptr<BlockingCall> call;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto c = call.lock()) {
      c->cancelled.store(true, std::memory_order_relaxed);
      c->complete(asio::error::operation_aborted);
    }
  }
};
}  // namespace

Task<void> run_blocking(std::shared_ptr<BlockingJob> job) {
  BlockingPool& pool = Runtime::current().impl_->pool();
  // The initiation is a named local: see the note on co_await temporaries in runtime.hpp.
  auto initiation = [&pool, job](auto handler) {
    auto call = std::make_shared<BlockingCall>();
    call->executor = asio::get_associated_executor(handler);
    call->handler.emplace(std::move(handler));
    // After erasing: the erased handler puts its own state into the original slot.
    auto slot = asio::get_associated_cancellation_slot(*call->handler);
    if (slot.is_connected()) slot.template emplace<BlockingCanceller>(BlockingCanceller{call});
    if (!pool.submit([call, job] {
          t_job_cancelled = &call->cancelled;
          job->run();
          t_job_cancelled = nullptr;
          call->complete({});
        })) {
      call->complete(asio::error::shut_down);
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  std::tuple<error_code> done =
      co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  if (std::get<0>(done)) throw boost::system::system_error(std::get<0>(done));
}

namespace {
// Asio's `||` waits for the first branch to *succeed*: a task that throws would only lose to
// the timer and its exception would be dropped. The task's failure is kept aside instead.
Task<void> capture_failure(Task<void> task, std::shared_ptr<std::exception_ptr> failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    *failure = std::current_exception();
  }
}

// A sleep that ends quietly when cancelled: true when the time ran out. The deadline of a
// timeout() loses the race on almost every call, and unwinding an exception through the
// coroutine frames each time costs more than the work it guards.
Task<bool> deadline(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}
}  // namespace

Task<bool> race_timeout(std::chrono::steady_clock::duration d, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto failure = std::make_shared<std::exception_ptr>();
  auto guarded = capture_failure(std::move(task), failure);
  auto winner = co_await (std::move(guarded) || deadline(d));
  if (winner.index() != 0) {
    // The deadline only ends first without expiring when this whole wait is being cancelled.
    if (!std::get<1>(winner)) throw_cancellation();
    co_return false;
  }
  if (*failure) std::rethrow_exception(*failure);
  co_return true;
}

namespace {
Task<int> wait_for_signals(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int s : signals) set.add(s);
  const int n = co_await set.async_wait(asio::use_awaitable);
  co_return n;
}
}  // namespace

}  // namespace detail

bool on_worker_thread() noexcept { return detail::t_worker; }

bool blocking_job_cancelled() noexcept {
  return detail::t_job_cancelled && detail::t_job_cancelled->load(std::memory_order_relaxed);
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<detail::RuntimeImpl>(this, options)) {}

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  std::shared_ptr<Runtime> rt(new Runtime(std::move(options)));
  rt->impl_->start();
  std::lock_guard lk(detail::g_live_mutex);
  detail::g_live.push_back(rt.get());
  return rt;
}

Runtime& Runtime::current() {
  if (detail::t_current != nullptr) return *detail::t_current;
  std::lock_guard lk(detail::g_live_mutex);
  if (detail::g_live.empty()) throw std::logic_error("no async runtime is running");
  return *detail::g_live.back();
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return impl_->executor(); }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_count(); }
std::size_t Runtime::blocking_thread_count() const noexcept { return impl_->blocking_thread_count(); }
std::size_t Runtime::max_blocking_threads() const noexcept { return impl_->max_blocking_threads(); }

Task<void> Runtime::renew_workers() {
  CancellationToken renewed;
  impl_->renew_workers([renewed] { renewed.cancel(); });
  co_await renewed.cancelled();
}

void Runtime::shutdown() {
  {
    std::lock_guard lk(detail::g_live_mutex);
    std::erase(detail::g_live, this);
  }
  impl_->shutdown();
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<bool> timeout(std::chrono::steady_clock::duration d, Task<void> t) {
  return detail::race_timeout(d, std::move(t));
}

Task<int> wait_for_signal(std::initializer_list<int> signals) {
  // Copied now: the list's backing array does not outlive this call.
  return detail::wait_for_signals(std::vector<int>(signals));
}

}  // namespace vq::rt
