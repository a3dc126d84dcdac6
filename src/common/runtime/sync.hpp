#pragma once
// Coroutine synchronisation primitives for the multi-threaded runtime. All are thread-safe,
// all waits can be cancelled (timeout(), JoinHandle::abort()), and a cancelled waiter never
// keeps what it waited for: permits and locks handed to it are given back.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/runtime/runtime.hpp"

namespace vq::rt {

namespace detail {
struct TokenState;
struct SemaphoreState;
struct NotifyState;
}  // namespace detail

// Thrown by waits on a primitive that was closed.
class ClosedError : public std::runtime_error {
 public:
  ClosedError() : std::runtime_error("closed") {}
};

// Shared cancellation flag. Copies share one state; a child token is cancelled together with
// its parent, never the other way round.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled (at once if it already is).
  Task<void> cancelled() const;
  // cancelled() for a race the token loses on almost every call (a stop signal beside each
  // awaited event): true once the token is cancelled, false instead of an exception when this
  // wait is cancelled.
  Task<bool> cancelled_quietly() const;
  CancellationToken child_token() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

// Permits taken from a Semaphore; given back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  void release();
  // Drops the permits without giving them back.
  void forget() noexcept;

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// Counting semaphore; waiters are served in arrival order.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits. Throws ClosedError once the semaphore is closed.
  Task<SemaphorePermit> acquire(std::size_t n = 1) const;
  // Takes `n` permits now, or nothing (also when others are already waiting).
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;
  // Fails every current and future acquire with ClosedError.
  void close() const;
  bool is_closed() const;

 private:
  static Task<SemaphorePermit> acquire_permits(std::shared_ptr<detail::SemaphoreState> st, std::size_t n);
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Exclusive ownership of a Mutex; unlocks when destroyed.
class MutexGuard {
 public:
  MutexGuard() = default;
  bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// Async mutex that may be held across co_await. Fair (first come, first served).
class Mutex {
 public:
  Mutex() : sem_(1) {}
  Task<MutexGuard> lock() const;
  std::optional<MutexGuard> try_lock() const;
  bool is_locked() const { return sem_.available_permits() == 0; }

 private:
  static Task<MutexGuard> guard_of(Task<SemaphorePermit> acquire);
  Semaphore sem_;
};

// Wakes waiting tasks. notify_one() wakes the oldest waiter or, when none waits, stores one
// wake-up for the next notified(); notify_waiters() wakes everyone waiting now and stores
// nothing. A waiter cancelled after notify_one() chose it passes the wake-up on.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() const;
  void notify_waiters() const;
  Task<void> notified() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vq::rt
