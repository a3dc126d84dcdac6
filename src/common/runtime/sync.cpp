#include "common/runtime/sync.hpp"

#include <atomic>
#include <vector>

#include "common/runtime/detail/parking.hpp"

namespace vq::rt {

namespace detail {

struct TokenState : ParkingLot {
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<TokenState>> children;  // under mutex

  static void cancel(const std::shared_ptr<TokenState>& st) {
    std::vector<std::shared_ptr<TokenState>> kids;
    {
      std::lock_guard lk(st->mutex);
      if (st->cancelled.exchange(true)) return;
      st->wake_all(0);
      for (auto& w : st->children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      st->children.clear();
    }
    for (auto& k : kids) cancel(k);
  }
};

constexpr int kGranted = 0;
constexpr int kClosed = 1;

struct SemaphoreState : ParkingLot {
  std::size_t available = 0;  // under mutex
  bool closed = false;        // under mutex

  // Hands permits to waiters in arrival order while the oldest one can be served.
  void serve_waiters() {
    std::size_t need = 0;
    while (!closed && front_value(0, need) && need <= available) {
      available -= need;
      wake_one(0, kGranted);
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lk(mutex);
    available += n;
    serve_waiters();
  }

 protected:
  void after_cancel(unsigned) override { serve_waiters(); }
};

constexpr int kWokenByOne = 0;
constexpr int kWokenByAll = 1;

struct NotifyState : ParkingLot {
  bool stored = false;  // under mutex

  void notify_one() {
    std::lock_guard lk(mutex);
    if (!wake_one(0, kWokenByOne)) stored = true;
  }
};

namespace {
Task<void> token_cancelled(std::shared_ptr<TokenState> st) {
  std::unique_lock lk(st->mutex);
  if (st->cancelled.load()) co_return;
  co_await park_or_throw(st, std::move(lk), 0);
}

Task<bool> token_cancelled_quietly(std::shared_ptr<TokenState> st) {
  std::unique_lock lk(st->mutex);
  if (st->cancelled.load()) co_return true;
  co_return co_await park_quietly(st, std::move(lk), 0);
}

Task<void> notified(std::shared_ptr<NotifyState> st) {
  std::unique_lock lk(st->mutex);
  if (st->stored) {
    st->stored = false;
    co_return;
  }
  const ParkOutcome out = co_await park(st, std::move(lk), 0);
  if (out.cancelled) {
    // This waiter was picked by notify_one() but will not run: pass the wake-up on.
    if (out.code == kWokenByOne) st->notify_one();
    throw_cancellation();
  }
}
}  // namespace

}  // namespace detail

// ---- CancellationToken ----

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}
CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { detail::TokenState::cancel(state_); }
bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }
Task<void> CancellationToken::cancelled() const { return detail::token_cancelled(state_); }
Task<bool> CancellationToken::cancelled_quietly() const { return detail::token_cancelled_quietly(state_); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  std::lock_guard lk(state_->mutex);
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

// ---- Semaphore ----

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (state_ && count_ != 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

Task<SemaphorePermit> Semaphore::acquire_permits(std::shared_ptr<detail::SemaphoreState> st, std::size_t n) {
  std::unique_lock lk(st->mutex);
  if (st->closed) throw ClosedError();
  if (st->parked(0) == 0 && st->available >= n) {
    st->available -= n;
    co_return SemaphorePermit(st, n);
  }
  const detail::ParkOutcome out = co_await detail::park(st, std::move(lk), 0, n);
  if (out.code == detail::kClosed) throw ClosedError();
  // The waker already counted these permits as ours; the permit gives them back if we
  // were cancelled before resuming.
  SemaphorePermit permit(st, n);
  if (out.cancelled) throw_cancellation();
  co_return permit;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

Task<SemaphorePermit> Semaphore::acquire(std::size_t n) const { return acquire_permits(state_, n); }

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(state_->mutex);
  if (state_->closed || state_->parked(0) != 0 || state_->available < n) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const { state_->give_back(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(state_->mutex);
  return state_->available;
}

void Semaphore::close() const {
  std::lock_guard lk(state_->mutex);
  state_->closed = true;
  state_->wake_all(0, detail::kClosed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(state_->mutex);
  return state_->closed;
}

// ---- Mutex ----

Task<MutexGuard> Mutex::guard_of(Task<SemaphorePermit> acquire) {
  co_return MutexGuard(co_await std::move(acquire));
}

Task<MutexGuard> Mutex::lock() const { return guard_of(sem_.acquire(1)); }

std::optional<MutexGuard> Mutex::try_lock() const {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return MutexGuard(std::move(*p));
}

// ---- Notify ----

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const { state_->notify_one(); }

void Notify::notify_waiters() const {
  std::lock_guard lk(state_->mutex);
  state_->wake_all(0, detail::kWokenByAll);
}

Task<void> Notify::notified() const { return detail::notified(state_); }

}  // namespace vq::rt
