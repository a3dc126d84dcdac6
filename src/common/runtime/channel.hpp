#pragma once
// Channels between tasks: one-shot, multi-producer single-consumer (bounded and unbounded)
// and broadcast. All are thread-safe. Receiving is cancellation-safe: a receive that is
// cancelled (timeout(), abort) consumes nothing, so no value is lost to a lost race.
//
// Closing: an mpsc/oneshot receiver sees the end (nullopt) once every sender is gone and the
// buffer is drained; a sender sees failure once the receiver is gone or closed. A broadcast
// receiver sees Closed once every sender is gone and it has read what remains.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/runtime/detail/parking.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::rt {

// ---------------------------------------------------------------------------- oneshot
namespace oneshot {
namespace detail {
template <class T>
struct State : rt::detail::ParkingLot {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
Task<std::optional<T>> receive(std::shared_ptr<State<T>> st) {
  for (;;) {
    std::unique_lock lk(st->mutex);
    if (st->value) {
      std::optional<T> v = std::move(st->value);
      st->value.reset();
      co_return v;
    }
    if (st->sender_gone) co_return std::nullopt;
    co_await rt::detail::park_or_throw(st, std::move(lk), 0);
  }
}
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers `value` and uses the sender up. False (value dropped) when the receiver is gone.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::lock_guard lk(st->mutex);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    st->wake_all(0);
    return true;
  }
  // True when the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void drop() {
    if (!st_) return;
    auto st = std::move(st_);  // declared first: released only after the lock below
    std::lock_guard lk(st->mutex);
    st->sender_gone = true;
    st->wake_all(0);
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() const { return detail::receive(st_); }
  std::optional<T> try_recv() const {
    std::lock_guard lk(st_->mutex);
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

 private:
  void drop() {
    if (!st_) return;
    std::optional<T> unread;
    auto st = std::move(st_);
    std::lock_guard lk(st->mutex);
    st->receiver_gone = true;
    unread.swap(st->value);
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace oneshot

// ---------------------------------------------------------------------------- mpsc
namespace mpsc {
enum class TrySend { sent, full, closed };

// A limit on the weight that several weighed channels hold together (the bytes of every answer
// a server holds for its clients, say): a value is queued only while the total stays within it.
class WeightBudget {
 public:
  explicit WeightBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` when the total stays within the limit; false (nothing taken) otherwise.
  bool try_take(std::size_t n) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes `n` even past the limit.
  void take_anyway(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

namespace detail {
template <class T>
struct State : rt::detail::ParkingLot {
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;                    // receiver closed or gone
  bool aborted = false;                   // a sender ended it as a failure
  std::unique_ptr<Semaphore> capacity;    // free slots; bounded channels only
  // A weighed channel's capacity counts the weight of what is queued instead of the values.
  std::size_t (*weight)(const T&) = nullptr;
  std::size_t limit = 0;
  std::uint64_t taken = 0;  // values the receiver has taken so far
  // A weighed channel with a budget shared with others counts against it what it holds: the
  // values queued and the one its receiver took last, which a receiver still works on (it is
  // writing it out) until it takes the next one or says it is done with it (release_taken). A
  // value counts its cost against the channel's bound (`held`) and its budget cost
  // (`budget_weight`, else the same) against the budget.
  std::shared_ptr<WeightBudget> budget;
  std::size_t (*budget_weight)(const T&) = nullptr;
  struct Cost {
    std::size_t bound = 0;
    std::size_t budget = 0;
  };
  std::size_t held = 0;
  std::size_t budget_held = 0;
  Cost held_taken;
  // A receiver that gathers several values before it writes them out keeps every value it took
  // counted until it says it is done with them (Receiver::keep_taken): their costs, oldest first.
  bool keep_taken = false;
  std::deque<Cost> kept;
  std::size_t kept_weight = 0;
  // The receiver's progress: values taken and progress it reported (note_progress); when it last
  // made some; and when it last made some or, when nothing was queued before, when something came
  // to be queued for it: the time from which a client that takes nothing has kept values waiting.
  std::uint64_t progress = 0;
  std::chrono::steady_clock::time_point progress_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point taking_at = progress_at;
  // When it last came to hold something after holding nothing.
  std::chrono::steady_clock::time_point held_from = progress_at;

  // Caller holds the mutex. A value costing `cost` is being queued (before it is).
  void hold(Cost cost) {
    if (!budget) return;
    if (queue.empty() || held == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (queue.empty()) taking_at = now;
      if (held == 0) held_from = now;
    }
    held += cost.bound;
    budget_held += cost.budget;
  }
  // Caller holds the mutex. The receiver took a value costing `cost`: the one before it is
  // done with. Returns the weight to give back to the budget (after the lock is released).
  std::size_t took(Cost cost) {
    ++taken;
    ++progress;
    if (!budget) return 0;
    if (keep_taken) {
      kept.push_back(cost);
      kept_weight += cost.bound;
      moved_on();
      return 0;
    }
    const Cost done = std::exchange(held_taken, cost);
    moved_on();
    return let_go(done);
  }
  // Caller holds the mutex. Stops holding a value's cost; what to give back to the budget.
  std::size_t let_go(Cost cost) {
    held -= cost.bound;
    budget_held -= cost.budget;
    return cost.budget;
  }
  // Caller holds the mutex. The receiver made progress (took a value, or reported some).
  void moved_on() {
    progress_at = taking_at = std::chrono::steady_clock::now();
    wake_all(kProgressWaiters);
  }
  // Caller holds the mutex. Nothing is held any more (the channel ended); what to give back.
  std::size_t release_all() {
    kept.clear();
    kept_weight = 0;
    held = 0;
    held_taken = {};
    return std::exchange(budget_held, std::size_t{0});
  }
  // Caller holds the mutex. The receiver is done with the `count` oldest values it kept; what
  // to give back.
  std::size_t release_kept(std::size_t count) {
    std::size_t done = 0;
    for (; count > 0 && !kept.empty(); --count) {
      kept_weight -= kept.front().bound;
      done += let_go(kept.front());
      kept.pop_front();
    }
    return done;
  }
  void give_back(std::size_t n) const {
    if (budget && n > 0) budget->give(n);
  }
  // Waiters for the receiver's progress park with this tag.
  static constexpr unsigned kProgressWaiters = 2;

  // What a value takes of the capacity: 1, or its weight within [1, the whole capacity].
  std::size_t cost(const T& v) const { return weight ? cost_of_weight(weight(v)) : 1; }
  // That and what it costs the budget.
  Cost costs(const T& v) const {
    const std::size_t bound = cost(v);
    return {bound, budget_weight ? budget_weight(v) : bound};
  }
  std::size_t cost_of_weight(std::size_t w) const { return weight ? std::clamp<std::size_t>(w, 1, limit) : 1; }

  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lk(mutex);
    if (--senders == 0) wake_all(0);
  }
};

template <class T>
Task<std::optional<T>> receive(std::shared_ptr<State<T>> st) {
  for (;;) {
    std::unique_lock lk(st->mutex);
    if (!st->queue.empty()) {
      const auto taken = st->costs(st->queue.front());
      std::optional<T> v(std::move(st->queue.front()));
      st->queue.pop_front();
      const std::size_t done = st->took(taken);
      lk.unlock();
      st->give_back(done);
      if (st->capacity) st->capacity->add_permits(taken.bound);
      co_return v;
    }
    if (st->senders == 0 || st->closed) co_return std::nullopt;
    co_await rt::detail::park_or_throw(st, std::move(lk), 0);
  }
}

// Waiters for the receiver's end park with this tag; the receiver parks with 0.
inline constexpr unsigned kClosedWaiters = 1;

template <class T>
Task<void> wait_closed(std::shared_ptr<State<T>> st) {
  if (!st) co_return;
  for (;;) {
    std::unique_lock lk(st->mutex);
    if (st->closed) co_return;
    co_await rt::detail::park_or_throw(st, std::move(lk), kClosedWaiters);
  }
}

template <class T>
Task<bool> wait_closed_quietly(std::shared_ptr<State<T>> st) {
  if (!st) co_return true;
  for (;;) {
    std::unique_lock lk(st->mutex);
    if (st->closed) co_return true;
    if (!co_await rt::detail::park_quietly(st, std::move(lk), kClosedWaiters)) co_return false;
  }
}

// Returns once the receiver has made progress past `seen` (see SenderBase::progress) or the
// channel closed: true then, false instead of an exception when this wait is cancelled.
template <class T>
Task<bool> wait_progress_quietly(std::shared_ptr<State<T>> st, std::uint64_t seen) {
  for (;;) {
    std::unique_lock lk(st->mutex);
    if (st->closed || st->progress != seen) co_return true;
    if (!co_await rt::detail::park_quietly(st, std::move(lk), State<T>::kProgressWaiters)) co_return false;
  }
}

// A channel with a shared budget takes from it whatever it is sent this way: the budget is
// kept by try_send, which a producer that respects it uses.
template <class T>
Task<bool> send_bounded(std::shared_ptr<State<T>> st, T value) {
  SemaphorePermit slot;
  const auto cost = st->costs(value);
  try {
    slot = co_await st->capacity->acquire(cost.bound);
  } catch (const ClosedError&) {
    co_return false;
  }
  std::lock_guard lk(st->mutex);
  if (st->closed) co_return false;
  if (st->budget) st->budget->take_anyway(cost.budget);
  st->hold(cost);
  st->queue.push_back(std::move(value));
  slot.forget();  // the receiver gives the slot back when it takes the value
  st->wake_one(0);
  co_return true;
}

// Ends the channel as a failure (see SenderBase::abort).
template <class T>
void abort_channel(const std::shared_ptr<State<T>>& st) {
  if (!st) return;
  std::deque<T> dropped;  // destroyed after the lock is released
  std::size_t released = 0;
  {
    std::lock_guard lk(st->mutex);
    st->closed = true;
    st->aborted = true;
    dropped.swap(st->queue);
    released = st->release_all();
    st->wake_all(0);
    st->wake_all(kClosedWaiters);
    st->wake_all(State<T>::kProgressWaiters);
  }
  st->give_back(released);
  if (st->capacity) st->capacity->close();
}

// A weak look at a channel with a shared budget, for whoever keeps that budget: what the channel
// holds and since when its receiver has taken nothing of it, and a way to end it as a failure.
// It counts as no sender and keeps nothing alive.
template <class T>
class Watch {
 public:
  Watch() = default;
  explicit Watch(const std::shared_ptr<State<T>>& st) : st_(st) {}
  struct Look {
    std::size_t held = 0;  // against the channel's bound: queued, and what its receiver still works on
    // Since when the receiver has made no progress while the channel held something.
    std::chrono::steady_clock::time_point idle_from;
  };
  // None once the channel is gone or closed.
  std::optional<Look> look() const {
    auto st = st_.lock();
    if (!st) return std::nullopt;
    std::lock_guard lk(st->mutex);
    if (st->closed) return std::nullopt;
    return Look{st->held, std::max(st->progress_at, st->held_from)};
  }
  void abort() const { abort_channel(st_.lock()); }
  bool gone() const { return st_.expired(); }

 private:
  std::weak_ptr<State<T>> st_;
};

// Shared handle logic of both sender kinds: copies count as senders.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& other) : st_(other.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      if (st_) st_->drop_sender();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }
  // True when the receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->closed;
  }
  // Returns once the receiver is gone or closed: how a producer that is waiting for its own
  // input learns that nobody reads any more.
  Task<void> closed() const { return wait_closed(st_); }
  // closed() for a race it loses on almost every call (beside each awaited item): true once
  // the receiver is gone or closed, false instead of an exception when this wait is cancelled.
  Task<bool> closed_quietly() const { return wait_closed_quietly(st_); }
  // How many values the receiver has taken so far: a producer waiting for room learns from it
  // whether its reader moves at all.
  std::uint64_t taken() const {
    std::lock_guard lk(st_->mutex);
    return st_->taken;
  }
  // For a channel with a shared budget: the weight it holds (queued, and the value taken last),
  // how much of it is queued, the receiver's progress count (values taken and progress
  // reported) and the times it last made progress and from which it has kept something queued
  // untaken.
  struct Progress {
    std::size_t held = 0;
    std::size_t queued = 0;
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::time_point taking_at;
  };
  Progress progress() const {
    std::lock_guard lk(st_->mutex);
    return {st_->held, st_->held - st_->held_taken.bound - st_->kept_weight, st_->progress, st_->progress_at,
            st_->taking_at};
  }
  // Returns once the receiver's progress count has moved past `seen` or the channel closed;
  // false instead of an exception when this wait is cancelled.
  Task<bool> progressed_quietly(std::uint64_t seen) const { return wait_progress_quietly(st_, seen); }
  // Ends the channel as a failure, at once: what is queued is dropped, the receiver sees the
  // end with aborted() true, and every send fails from now on.
  void abort() const { abort_channel(st_); }
  // A look at the channel that does not keep it open (see Watch).
  Watch<T> watch() const { return Watch<T>(st_); }

 protected:
  std::shared_ptr<State<T>> st_;
};
}  // namespace detail

template <class T>
using Watch = detail::Watch<T>;

// Sender of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Waits for room, then queues `value`. False (value dropped) when the receiver is gone.
  Task<bool> send(T value) const { return detail::send_bounded(this->st_, std::move(value)); }
  // Whether the shared budget has room now for a value of weight `weight` (a look, not a
  // reservation): a producer can skip making a value that try_send would refuse.
  bool budget_has_room(std::size_t weight) const {
    const auto& budget = this->st_->budget;
    return !budget || budget->used() + this->st_->cost_of_weight(weight) <= budget->limit();
  }
  // Queues `value` if there is room now; moves from `value` only when sent.
  // A channel with a shared budget queues it only while the budget has room for it too.
  TrySend try_send(T&& value) const {
    const auto cost = this->st_->costs(value);
    auto slot = this->st_->capacity->try_acquire(cost.bound);
    std::lock_guard lk(this->st_->mutex);
    if (this->st_->closed) return TrySend::closed;
    if (!slot) return TrySend::full;
    if (this->st_->budget && cost.budget > 0 && !this->st_->budget->try_take(cost.budget)) return TrySend::full;
    this->st_->hold(cost);
    this->st_->queue.push_back(std::move(value));
    slot->forget();
    this->st_->wake_one(0);
    return TrySend::sent;
  }
};

// Sender of an unbounded channel: never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // False (value dropped) when the receiver is gone.
  bool send(T value) const {
    std::lock_guard lk(this->st_->mutex);
    if (this->st_->closed) return false;
    this->st_->queue.push_back(std::move(value));
    this->st_->wake_one(0);
    return true;
  }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once the channel is closed (or every sender is gone) and drained.
  Task<std::optional<T>> recv() const { return detail::receive(st_); }
  std::optional<T> try_recv() const {
    std::unique_lock lk(st_->mutex);
    if (st_->queue.empty()) return std::nullopt;
    const auto taken = st_->costs(st_->queue.front());
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    const std::size_t done = st_->took(taken);
    lk.unlock();
    st_->give_back(done);
    if (st_->capacity) st_->capacity->add_permits(taken.bound);
    return v;
  }
  // Tells the producers the client made progress without taking a value (it took bytes of
  // the one being written): see SenderBase::progress.
  void note_progress() const { progress_note()(); }
  // A handle that reports progress (note_progress) for as long as the channel lives, for a
  // part of the transport that does not own the receiver.
  class ProgressNote {
   public:
    ProgressNote() = default;
    explicit ProgressNote(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    void operator()() const {
      if (!st_) return;
      std::lock_guard lk(st_->mutex);
      ++st_->progress;
      st_->moved_on();
    }

   private:
    std::shared_ptr<detail::State<T>> st_;
  };
  ProgressNote progress_note() const { return ProgressNote(st_); }
  // For a channel with a shared budget: from now on every value taken stays counted as held
  // (against the channel's bound and the budget) until a KeptRelease says the receiver is done
  // with it, rather than until the next is taken. For a transport that gathers several values
  // before the wire takes them.
  void keep_taken() const {
    std::size_t done = 0;
    {
      std::lock_guard lk(st_->mutex);
      st_->keep_taken = true;
      done = st_->let_go(std::exchange(st_->held_taken, {}));
    }
    st_->give_back(done);
  }
  // For a channel with a shared budget: the receiver is done with the value it took last (its
  // transport wrote it out and let it go), which stops counting as held now rather than when the
  // next is taken.
  void release_taken() const {
    std::size_t done = 0;
    {
      std::lock_guard lk(st_->mutex);
      if (!st_->budget || st_->keep_taken) return;
      done = st_->let_go(std::exchange(st_->held_taken, {}));
    }
    st_->give_back(done);
  }
  // A handle that tells the channel the receiver is done with the `count` oldest values it kept
  // (see keep_taken), for as long as the channel lives.
  class KeptRelease {
   public:
    KeptRelease() = default;
    explicit KeptRelease(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    void operator()(std::size_t count) const {
      if (!st_ || count == 0) return;
      std::size_t done = 0;
      {
        std::lock_guard lk(st_->mutex);
        done = st_->release_kept(count);
      }
      st_->give_back(done);
    }

   private:
    std::shared_ptr<detail::State<T>> st_;
  };
  KeptRelease kept_release() const { return KeptRelease(st_); }
  // True once a sender has aborted the channel (its end is a failure, not a completion).
  bool aborted() const {
    std::lock_guard lk(st_->mutex);
    return st_->aborted;
  }
  // True once the channel is closed: by a sender's abort (or by this receiver's close()); false
  // instead of an exception when this wait is cancelled. A consumer busy with a value it took
  // races its work against this to learn of an abort at once.
  Task<bool> closed_quietly() const { return detail::wait_closed_quietly(st_); }
  // Refuses further sends; values already queued can still be received.
  void close() const {
    {
      std::lock_guard lk(st_->mutex);
      st_->closed = true;
      st_->wake_all(detail::kClosedWaiters);
    }
    if (st_->capacity) st_->capacity->close();
  }

 private:
  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    std::deque<T> unread;
    std::size_t released = 0;
    {
      std::lock_guard lk(st->mutex);
      st->closed = true;
      unread.swap(st->queue);
      released = st->release_all();
      st->wake_all(detail::kClosedWaiters);
      st->wake_all(detail::State<T>::kProgressWaiters);
    }
    st->give_back(released);
    if (st->capacity) st->capacity->close();
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be positive");
  auto st = std::make_shared<detail::State<T>>();
  st->capacity = std::make_unique<Semaphore>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A bounded channel whose capacity counts the `weight` of the values queued (their bytes, say)
// instead of their number; a value that weighs more than the whole capacity takes all of it.
// With a `budget`, what it holds also counts against that limit, shared with other channels: by
// `budget_weight` when given (a value whose memory is counted elsewhere may cost it nothing), else
// by its weight.
template <class T>
std::pair<Sender<T>, Receiver<T>> weighed_channel(std::size_t capacity, std::size_t (*weight)(const T&),
                                                  std::shared_ptr<WeightBudget> budget = {},
                                                  std::size_t (*budget_weight)(const T&) = nullptr) {
  if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be positive");
  auto st = std::make_shared<detail::State<T>>();
  st->capacity = std::make_unique<Semaphore>(capacity);
  st->weight = weight;
  st->limit = capacity;
  st->budget = std::move(budget);
  st->budget_weight = budget_weight;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}
}  // namespace mpsc

// ---------------------------------------------------------------------------- broadcast
namespace broadcast {
// The receiver fell behind by more than its bound: `missed` values it wanted were let go and it
// continues with the oldest value still held for it.
struct Lagged {
  std::uint64_t missed;
};
// Every sender is gone and nothing is left to read.
struct Closed {};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

// Which values a receiver wants; an empty one wants them all. Asked under the channel's lock as
// each value is sent, so it must be quick and must not wait.
template <class T>
using Interest = std::function<bool(const T&)>;

// Whether what a receiver hands its values on to holds them back: true while whoever it serves
// takes nothing of what it was given (a client that does not read). Asked only when what all
// receivers hold is past the channel's total, under the channel's lock, so it must be quick and
// must not wait; a receiver without one is taken to keep up.
using Standing = std::function<bool()>;

namespace detail {
// What a channel holds, each value counted once however many receivers hold it.
struct Held {
  std::atomic<std::size_t> weight{0};
};

// A value sent, shared by every receiver that wants it and released when the last is done.
template <class T>
struct Entry {
  Entry(T v, std::size_t w, std::uint64_t n, std::shared_ptr<Held> h)
      : value(std::move(v)), weight(w), position(n), held(std::move(h)) {
    held->weight.fetch_add(weight, std::memory_order_relaxed);
  }
  ~Entry() { held->weight.fetch_sub(weight, std::memory_order_relaxed); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  T value;
  const std::size_t weight;
  const std::uint64_t position;  // in the order values were sent
  const std::shared_ptr<Held> held;
};
template <class T>
using EntryPtr = std::shared_ptr<Entry<T>>;

template <class T>
struct Cursor;

// Lock order: the channel's mutex before a receiver's.
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;  // guards what follows
  // Each receiver is bounded alone, by what it wants and has not read: `capacity` values and,
  // for a weighed channel, `weight_limit` (its newest value is held whatever it weighs).
  std::size_t capacity;
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t weight_limit = 0;
  // What every receiver holds together, each value once; past it the receiver furthest behind
  // lets go of its oldest. 0: no such bound.
  std::size_t total_limit = 0;
  std::size_t senders = 1;
  std::uint64_t sent = 0;  // values sent so far
  std::vector<Cursor<T>*> cursors;
  const std::shared_ptr<Held> held = std::make_shared<Held>();
};

// A receiver: the values it wants that it has not read yet, its own queue of shared entries, so
// that nothing another receiver wants or leaves unread costs it anything, and it is woken only by
// what it wants.
template <class T>
struct Cursor : rt::detail::ParkingLot {
  Cursor(std::shared_ptr<State<T>> s, Interest<T> w) : st(std::move(s)), wants(std::move(w)) {}
  ~Cursor() override {
    std::lock_guard lk(st->mutex);
    std::erase(st->cursors, this);
    // The queue goes with the members, after the lock.
  }
  const std::shared_ptr<State<T>> st;
  const Interest<T> wants;
  // Under st->mutex: held back by its consumer, as asked within one keep_within_total.
  bool held_back = false;
  // Under this->mutex.
  Standing standing;
  std::deque<EntryPtr<T>> queue;
  std::size_t queued_weight = 0;
  std::uint64_t missed = 0;
  bool ended = false;  // every sender is gone

  // Caller holds this->mutex. Lets go of the oldest value (into `out`, destroyed after the locks).
  void drop_oldest(std::vector<EntryPtr<T>>& out) {
    queued_weight -= queue.front()->weight;
    out.push_back(std::move(queue.front()));
    queue.pop_front();
    ++missed;
  }
  // Caller holds this->mutex. Queues `e`, first letting go of the oldest until it fits.
  void push(const EntryPtr<T>& e, std::vector<EntryPtr<T>>& out) {
    while (!queue.empty() &&
           (queue.size() >= st->capacity || (st->weigh && queued_weight + e->weight > st->weight_limit)))
      drop_oldest(out);
    queue.push_back(e);
    queued_weight += e->weight;
    wake_all(0);
  }
};

// Caller holds st.mutex, just after a send. While what the receivers hold together is past the
// channel's total bound, a receiver whose consumer holds back what it was given (its Standing)
// lets go of its oldest value first, down to nothing if need be, the one furthest behind (whose
// oldest value was sent first) first; only then, among the others, the one furthest behind. So a
// reader whose client takes nothing pays, never one that keeps up, however long it has been
// open: readers opened since, by clients that never read, hold only newer values. Only the value
// just sent stays wherever it went. A value shared by several goes from each in turn.
template <class T>
void keep_within_total(State<T>& st, std::vector<EntryPtr<T>>& out) {
  if (st.total_limit == 0) return;
  // What the values let go of in this send will free once destroyed: those no receiver holds any
  // more. One that several receivers let go of is in `out` once for each, and counted once.
  auto only_in_out = [&out](const EntryPtr<T>& e) {
    return e.use_count() == static_cast<long>(std::count(out.begin(), out.end(), e));
  };
  std::size_t freeing = 0;
  for (auto it = out.begin(); it != out.end(); ++it)
    if (std::find(out.begin(), it, *it) == it && only_in_out(*it)) freeing += (*it)->weight;
  const std::uint64_t just_sent = st.sent - 1;
  auto may_let_go = [just_sent](const Cursor<T>& c) {
    return !c.queue.empty() && c.queue.front()->position != just_sent;
  };
  // Which receivers are held back, asked once per send (of those that hold something to let go)
  // and forgotten when it returns.
  std::vector<Cursor<T>*> held_back;
  struct Forget {
    std::vector<Cursor<T>*>& marked;
    ~Forget() {
      for (Cursor<T>* c : marked) c->held_back = false;
    }
  } forget{held_back};
  bool asked = false;
  for (;;) {
    const std::size_t held = st.held->weight.load(std::memory_order_relaxed);
    if (held <= freeing || held - freeing <= st.total_limit) return;
    if (!asked) {
      asked = true;
      for (Cursor<T>* c : st.cursors) {
        Standing standing;
        {
          std::lock_guard lk(c->mutex);
          if (!c->standing || !may_let_go(*c)) continue;
          standing = c->standing;
        }
        if (!standing()) continue;
        c->held_back = true;
        held_back.push_back(c);
      }
    }
    Cursor<T>* behind = nullptr;
    std::uint64_t oldest = 0;
    for (Cursor<T>* c : st.cursors) {
      if (behind && behind->held_back && !c->held_back) continue;
      std::lock_guard lk(c->mutex);
      if (!may_let_go(*c)) continue;
      if (!behind || (c->held_back && !behind->held_back) || c->queue.front()->position < oldest) {
        behind = c;
        oldest = c->queue.front()->position;
      }
    }
    if (!behind) return;
    std::lock_guard lk(behind->mutex);
    if (!may_let_go(*behind)) continue;  // it read meanwhile: look again
    behind->drop_oldest(out);
    if (only_in_out(out.back())) freeing += out.back()->weight;
  }
}

template <class T>
std::shared_ptr<Cursor<T>> subscribe(const std::shared_ptr<State<T>>& st, Interest<T> wants) {
  auto c = std::make_shared<Cursor<T>>(st, std::move(wants));
  std::lock_guard lk(st->mutex);
  c->ended = st->senders == 0;
  st->cursors.push_back(c.get());
  return c;
}

// Caller holds c.mutex. The next value as `take(entry)` gives it, a loss, or the end; nullopt when
// there is nothing to read yet. The entry read is moved into `released`, to be destroyed once the
// lock is released.
template <class T, class Take, class R = std::invoke_result_t<Take&, Entry<T>&, bool>>
std::optional<std::variant<R, Lagged, Closed>> read_with(Cursor<T>& c, Take& take, EntryPtr<T>& released) {
  using Out = std::variant<R, Lagged, Closed>;
  if (c.missed > 0) return Out(std::in_place_index<1>, Lagged{std::exchange(c.missed, 0)});
  if (!c.queue.empty()) {
    released = std::move(c.queue.front());
    c.queue.pop_front();
    c.queued_weight -= released->weight;
    // Only receivers' queues hold entries, each under its own lock: a count of one is this reader's.
    const bool last = released.use_count() == 1;
    return Out(std::in_place_index<0>, take(*released, last));
  }
  if (c.ended) return Out(std::in_place_index<2>, Closed{});
  return std::nullopt;
}

// Caller holds c.mutex. nullopt when there is nothing to read yet.
template <class T>
std::optional<Received<T>> read(Cursor<T>& c, EntryPtr<T>& released) {
  // The last reader takes the value itself instead of a copy.
  auto take = [](Entry<T>& e, bool last) { return last ? T(std::move(e.value)) : T(e.value); };
  return read_with(c, take, released);
}

template <class T>
Task<Received<T>> receive(std::shared_ptr<Cursor<T>> c) {
  for (;;) {
    EntryPtr<T> released;  // destroyed after the lock is released
    std::unique_lock lk(c->mutex);
    if (auto r = read(*c, released)) {
      lk.unlock();
      co_return std::move(*r);
    }
    co_await rt::detail::park_or_throw(c, std::move(lk), 0);
  }
}

template <class T>
Task<void> wait_readable(std::shared_ptr<Cursor<T>> c) {
  for (;;) {
    std::unique_lock lk(c->mutex);
    if (!c->queue.empty() || c->missed > 0 || c->ended) co_return;
    co_await rt::detail::park_or_throw(c, std::move(lk), 0);
  }
}
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Cursor<T>> c) : cursor_(std::move(c)) {}

  // The next value, Lagged{n} after falling behind, or Closed.
  Task<Received<T>> recv() const { return detail::receive(cursor_); }
  // As recv(), but nullopt instead of waiting.
  std::optional<Received<T>> try_recv() const {
    detail::EntryPtr<T> released;  // destroyed after the lock is released
    std::lock_guard lk(cursor_->mutex);
    return detail::read(*cursor_, released);
  }
  // As try_recv(), but what it gives of a value is `look(value)`, made under the receiver's lock,
  // rather than a copy: for a reader that needs a small part of large values, which every reader
  // copying would cost many times over.
  template <class F>
  auto try_recv_looking(F look) const {
    detail::EntryPtr<T> released;  // destroyed after the lock is released
    auto take = [&look](detail::Entry<T>& e, bool) { return look(std::as_const(e.value)); };
    std::lock_guard lk(cursor_->mutex);
    return detail::read_with(*cursor_, take, released);
  }
  // As try_recv_looking(), but `look` is given the value as the channel holds it, shared: a
  // reader that needs a large value past the lock (to write it out) keeps it without a copy. It
  // still counts against the channel's bounds until the last holder lets it go.
  template <class F>
  auto try_recv_shared(F look) const {
    detail::EntryPtr<T> released;  // read_with sets it before `take` runs
    auto take = [&look, &released](detail::Entry<T>&, bool) {
      return look(std::shared_ptr<const T>(released, &released->value));
    };
    std::lock_guard lk(cursor_->mutex);
    return detail::read_with(*cursor_, take, released);
  }
  // Waits until try_recv() has something to give (a value, a lag or the close) and consumes
  // nothing, so it can be raced against other waits without losing a value.
  Task<void> readable() const { return detail::wait_readable(cursor_); }
  // The values it lost since it last read, taken: 0 when none. A reader of several channels asks
  // each before it reads any, so that no value of one goes out after a loss on another.
  std::uint64_t take_missed() const {
    std::lock_guard lk(cursor_->mutex);
    return std::exchange(cursor_->missed, std::uint64_t{0});
  }
  // How this receiver stands when the channel's total is past its bound (see Standing).
  void set_standing(Standing standing) const {
    std::lock_guard lk(cursor_->mutex);
    cursor_->standing = std::move(standing);
  }
  // A new receiver of every value, starting with the next one sent.
  Receiver resubscribe() const { return Receiver(detail::subscribe(cursor_->st, {})); }

 private:
  std::shared_ptr<detail::Cursor<T>> cursor_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lk(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    if (--st_->senders > 0) return;
    for (detail::Cursor<T>* c : st_->cursors) {
      std::lock_guard clk(c->mutex);
      c->ended = true;
      c->wake_all(0);
    }
  }

  // Never waits. Queues `value` for every receiver that wants it and returns how many those are
  // (0: dropped).
  std::size_t send(T value) const {
    std::vector<detail::EntryPtr<T>> evicted;  // destroyed after the locks are released
    detail::EntryPtr<T> entry;
    std::lock_guard lk(st_->mutex);
    std::size_t wanted = 0;
    for (detail::Cursor<T>* c : st_->cursors) {
      if (c->wants && !c->wants(entry ? entry->value : value)) continue;
      if (!entry) {
        const std::size_t weight = st_->weigh ? st_->weigh(value) : 0;
        entry = std::make_shared<detail::Entry<T>>(std::move(value), weight, st_->sent, st_->held);
      }
      std::lock_guard clk(c->mutex);
      c->push(entry, evicted);
      ++wanted;
    }
    ++st_->sent;
    entry.reset();  // held by the queues alone from now on
    if (wanted > 0) detail::keep_within_total(*st_, evicted);
    return wanted;
  }
  // A receiver of the values `wants` accepts (every value when empty), from the next one sent.
  Receiver<T> subscribe(Interest<T> wants = {}) const { return Receiver<T>(detail::subscribe(st_, std::move(wants))); }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mutex);
    return st_->cursors.size();
  }
  // What the receivers hold together, each value counted once (by its weight in a weighed channel).
  std::size_t held_weight() const { return st_->held->weight.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<detail::State<T>> st_;
};

// A channel whose receivers are each bounded alone by what they want and have not read:
// `capacity` values and values weighing `weight_limit` (a receiver's newest value is held whatever
// it weighs); past either it lets go of its oldest and is told how many it lost. With
// `total_limit`, what all receivers hold together, each value counted once, stays within that
// too: past it the receiver furthest behind lets go of its oldest.
template <class T>
std::pair<Sender<T>, Receiver<T>> weighed_channel(std::size_t capacity, std::size_t (*weigh)(const T&),
                                                  std::size_t weight_limit, std::size_t total_limit = 0) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be positive");
  auto st = std::make_shared<detail::State<T>>(capacity);
  st->weigh = weigh;
  st->weight_limit = weight_limit;
  st->total_limit = total_limit;
  auto rx = Receiver<T>(detail::subscribe<T>(st, {}));
  return {Sender<T>(std::move(st)), std::move(rx)};
}

// A channel of `capacity` values per receiver: a reader that many behind loses the oldest.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return weighed_channel<T>(capacity, nullptr, 0);
}
}  // namespace broadcast

}  // namespace vq::rt
