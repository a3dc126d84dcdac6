#pragma once
// The daemon's one asynchronous runtime: a multi-threaded Boost.Asio io_context with
// C++20 coroutines, plus a bounded pool of threads for blocking work.
//
// Lifetime rules (they keep coroutines free of dangling references):
// - Coroutine parameters are taken BY VALUE. A Task is lazy and may run after the caller's
//   locals are gone; never pass references, string_views or spans into a coroutine unless
//   the awaiting frame provably outlives it.
// - Long-lived services are held by std::shared_ptr. A task that uses a service keeps a
//   shared_ptr copy in its own frame.
// - No reference (and no raw `this`) is captured into a detached task (spawn): the spawner's
//   frame may be gone before the task first runs.
// - spawn() and block_on() run every task on its own strand, so within one task nothing runs
//   concurrently and cancellation (timeout(), JoinHandle::abort()) is race-free. Do not
//   co_spawn straight onto executor(); spawn instead.
// - Never hold a std::mutex across co_await.
// - GCC 12.2 destroys a lambda closure or brace-initialised aggregate temporary TWICE when
//   it is created inside a co_await expression, e.g. `co_await spawn_blocking([svc] {...})`
//   or `co_await f(Options{name})`. Name it first:
//     auto job = [svc] { ... };  co_await spawn_blocking(std::move(job));
//   (Captureless lambdas and trivially destructible aggregates are unaffected.)
// - The waiting primitives (sync.hpp, channel.hpp) resume a waiter by posting to its own
//   executor, never inline on the waker's stack, and every wait honours cancellation.
// - shutdown() cancels the tasks still running, waits for them to unwind, stops the workers,
//   then waits for blocking jobs already running (queued ones are dropped).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vq::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: available parallelism clamped to 2..8, 4 if unknown
  std::size_t max_blocking_threads = 64;
  std::chrono::seconds blocking_keep_alive{30};
  std::string thread_name = "velquined-rt";
};

// Worker count for a given available parallelism (0 = unknown).
std::size_t default_worker_threads(unsigned available_parallelism) noexcept;

// Thrown by JoinHandle::join() (and block_on) when the task was aborted before it finished.
class TaskAborted : public std::runtime_error {
 public:
  TaskAborted() : std::runtime_error("task was aborted") {}
};

// True when `e` is the error a cancelled wait throws (operation_aborted).
bool is_cancellation(const std::exception& e) noexcept;
// Throws that error: for a quiet wait that ended because the wait around it is being cancelled.
[[noreturn]] void throw_cancellation();

namespace detail {
class RuntimeImpl;
class TaskControl;

template <class T>
struct ResultSlot {
  std::optional<T> value;
};
template <>
struct ResultSlot<void> {};

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<ResultSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    slot->value.emplace(co_await std::move(task));
  }
}

std::shared_ptr<TaskControl> spawn_task(Task<void> task);
std::shared_ptr<TaskControl> spawn_task_on(RuntimeImpl& rt, Task<void> task);
bool task_finished(const TaskControl& c) noexcept;
void abort_task(const std::shared_ptr<TaskControl>& c);
// Waits (cancellably) until the task has finished.
Task<void> wait_task(std::shared_ptr<TaskControl> c);
// Blocks the calling thread until the task has finished; refuses runtime threads.
void wait_task_blocking(TaskControl& c);
// Rethrows the task's failure: TaskAborted for an abort that cut it short, else its exception.
void rethrow_task_failure(const TaskControl& c);

template <class T>
T take_result(ResultSlot<T>& slot) {
  if constexpr (!std::is_void_v<T>) {
    if (!slot.value) throw std::logic_error("task result already taken");
    T v = std::move(*slot.value);
    slot.value.reset();
    return v;
  }
}

template <class T>
Task<T> join_task(std::shared_ptr<TaskControl> c, std::shared_ptr<ResultSlot<T>> slot) {
  co_await wait_task(c);
  rethrow_task_failure(*c);
  co_return take_result(*slot);
}

// A blocking closure plus the slot for its outcome; run() never throws.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

template <class Fn>
class BlockingJobOf final : public BlockingJob {
 public:
  using R = std::invoke_result_t<Fn&>;
  explicit BlockingJobOf(Fn fn) : fn_(std::move(fn)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  Fn fn_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result_{};
  std::exception_ptr error_;
};

// Runs the job on the current runtime's blocking pool. A cancelled awaiter returns at once
// (operation_aborted) while the job runs to its end and its outcome is dropped.
Task<void> run_blocking(std::shared_ptr<BlockingJob> job);
// Races `task` against a timer; true when the task finished first. The loser is cancelled
// and awaited before this returns.
Task<bool> race_timeout(std::chrono::steady_clock::duration d, Task<void> task);
}  // namespace detail

// Handle of a spawned task. Dropping it does not cancel the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<detail::ResultSlot<T>> slot)
      : control_(std::move(control)), slot_(std::move(slot)) {}

  // Waits for the task and returns its value, rethrowing its exception (TaskAborted when it
  // was aborted). The value is moved out: join a value-returning task once. The wait itself
  // can be cancelled (e.g. by timeout()) and joined again later.
  Task<T> join() const { return detail::join_task<T>(control_, slot_); }
  // Requests cancellation; the task stops at its next cancellable wait.
  void abort() const {
    if (control_) detail::abort_task(control_);
  }
  bool is_finished() const noexcept { return control_ && detail::task_finished(*control_); }
  bool valid() const noexcept { return control_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  std::shared_ptr<detail::ResultSlot<T>> slot_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  // The runtime of the calling runtime thread, otherwise the live process runtime most
  // recently created; throws std::logic_error when there is none.
  static Runtime& current();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  std::size_t worker_count() const noexcept;
  std::size_t blocking_thread_count() const noexcept;
  std::size_t max_blocking_threads() const noexcept;

  // Runs `task` to completion from a thread that is not one of this runtime's threads and
  // returns its value or rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    auto slot = std::make_shared<detail::ResultSlot<T>>();
    auto control = detail::spawn_task_on(*impl_, detail::store_result(std::move(task), slot));
    detail::wait_task_blocking(*control);
    detail::rethrow_task_failure(*control);
    return detail::take_result(*slot);
  }

  // Replaces each worker thread with a new one as it next takes work, and completes once they
  // have exited: a thread's exit hands the freed memory its allocator cache holds for it back to
  // the arena (glibc keeps some of every small size per thread, beyond malloc_trim's reach). A
  // worker busy for two seconds more is left for the next call.
  Task<void> renew_workers();

  // Cancels running tasks, stops the workers and the blocking pool and joins their threads.
  // Idempotent. Called by the destructor.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  friend class detail::RuntimeImpl;
  friend std::shared_ptr<detail::TaskControl> detail::spawn_task(Task<void> task);
  friend Task<void> detail::run_blocking(std::shared_ptr<detail::BlockingJob> job);
  std::shared_ptr<detail::RuntimeImpl> impl_;
};

namespace detail {
template <class Fn>
Task<std::invoke_result_t<Fn&>> blocking_call(std::shared_ptr<BlockingJobOf<Fn>> job) {
  co_await run_blocking(job);
  co_return job->take();
}
}  // namespace detail

// Runs `fn` on the blocking pool of the current runtime. Its exception is rethrown here.
// A cancelled awaiter returns at once and does not stop `fn`, which may ask
// blocking_job_cancelled() (worker_thread.hpp) to stop early.
template <class Fn>
Task<std::invoke_result_t<Fn&>> spawn_blocking(Fn fn) {
  return detail::blocking_call<Fn>(std::make_shared<detail::BlockingJobOf<Fn>>(std::move(fn)));
}

// Starts `task` detached on the current runtime, on a strand of its own. Spawned on a runtime
// thread, the task runs at once on that thread until it first waits.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto slot = std::make_shared<detail::ResultSlot<T>>();
  auto control = detail::spawn_task(detail::store_result(std::move(task), slot));
  return JoinHandle<T>(std::move(control), std::move(slot));
}

Task<void> sleep(std::chrono::steady_clock::duration d);

// Queues the task behind what is already queued and goes on there: a task spawned to run
// beside its spawner lets the spawner finish first.
Task<void> yield_now();

// Races `t` against `d`; the loser is cancelled. nullopt when the time ran out first.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration d, Task<T> t) {
  auto slot = std::make_shared<detail::ResultSlot<T>>();
  const bool finished = co_await detail::race_timeout(d, detail::store_result(std::move(t), slot));
  if (!finished) co_return std::nullopt;
  co_return std::move(slot->value);
}
// For a void task: true when it finished in time.
Task<bool> timeout(std::chrono::steady_clock::duration d, Task<void> t);

// Waits for one of `signals` (e.g. SIGTERM, SIGINT) and returns its number. The handlers are
// installed when the wait starts and removed when it ends. GCC 12 rejects a braced list
// inside a co_await expression ("array used as initializer"): create the task first,
//   auto wait = wait_for_signal({SIGTERM, SIGINT});  int sig = co_await std::move(wait);
Task<int> wait_for_signal(std::initializer_list<int> signals);

}  // namespace vq::rt
