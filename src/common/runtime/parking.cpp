#include "common/runtime/detail/parking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <map>

namespace vq::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
using WakeHandler = asio::any_completion_handler<void(error_code, int)>;

struct Waiter {
  unsigned tag;
  std::size_t value;
  asio::any_io_executor executor;
  WakeHandler handler;
};

// Resumes the waiter through its own executor; never runs it on the caller's stack.
void deliver(Waiter& w, error_code ec, int code) {
  asio::post(w.executor, [h = std::move(w.handler), ec, code]() mutable { std::move(h)(ec, code); });
}
}  // namespace

struct ParkingLot::Queue {
  std::map<std::uint64_t, Waiter> waiters;  // by id: ascending id is arrival order
  std::uint64_t next_id = 0;
  // Waiters by tag, kept as they come and go: parked() is asked on every try of a busy
  // semaphore, and a long queue must not make each try walk it.
  std::map<unsigned, std::size_t> counts;

  std::map<std::uint64_t, Waiter>::iterator erase(std::map<std::uint64_t, Waiter>::iterator it) {
    if (auto c = counts.find(it->second.tag); c != counts.end() && --c->second == 0) counts.erase(c);
    return waiters.erase(it);
  }
};

struct ParkAccess {
  static ParkingLot::Queue& queue(ParkingLot& lot) { return *lot.queue_; }
  static void after_cancel(ParkingLot& lot, unsigned tag) { lot.after_cancel(tag); }
};

ParkingLot::ParkingLot() : queue_(std::make_unique<Queue>()) {}
ParkingLot::~ParkingLot() = default;

std::size_t ParkingLot::parked(unsigned tag) const noexcept {
  const auto c = queue_->counts.find(tag);
  return c == queue_->counts.end() ? 0 : c->second;
}

bool ParkingLot::front_value(unsigned tag, std::size_t& value) const noexcept {
  for (const auto& [id, w] : queue_->waiters) {
    if (w.tag == tag) {
      value = w.value;
      return true;
    }
  }
  return false;
}

bool ParkingLot::wake_one(unsigned tag, int code) {
  for (auto it = queue_->waiters.begin(); it != queue_->waiters.end(); ++it) {
    if (it->second.tag == tag) {
      deliver(it->second, {}, code);
      queue_->erase(it);
      return true;
    }
  }
  return false;
}

std::size_t ParkingLot::wake_all(unsigned tag, int code) {
  std::size_t n = 0;
  for (auto it = queue_->waiters.begin(); it != queue_->waiters.end();) {
    if (it->second.tag == tag) {
      deliver(it->second, {}, code);
      it = queue_->erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

namespace {
// Lives in the waiter's cancellation slot; holds the lot weakly and finds the waiter by id,
// so a stale handler (waiter already woken, lot gone) does nothing.
struct ParkCanceller {
  std::weak_ptr<ParkingLot> lot;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto l = lot.lock();
    if (!l) return;
    std::lock_guard lk(l->mutex);
    auto& q = ParkAccess::queue(*l);
    auto it = q.waiters.find(id);
    if (it == q.waiters.end()) return;
    const unsigned tag = it->second.tag;
    deliver(it->second, asio::error::operation_aborted, 0);
    q.erase(it);
    ParkAccess::after_cancel(*l, tag);
  }
};

template <class Token>
auto async_park(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex>* lock, unsigned tag,
                std::size_t value, Token&& token) {
  return asio::async_initiate<Token, void(error_code, int)>(
      [lot, lock, tag, value](auto handler) {
        auto& q = ParkAccess::queue(*lot);
        const std::uint64_t id = ++q.next_id;
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        // Type-erasing the handler installs its own state in the handler's slot; the
        // canceller goes into the erased handler's slot, after that.
        WakeHandler erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) slot.template emplace<ParkCanceller>(ParkCanceller{lot, id});
        q.waiters.emplace(id, Waiter{tag, value, std::move(ex), std::move(erased)});
        ++q.counts[tag];
        lock->unlock();
      },
      token);
}
}  // namespace

Task<ParkOutcome> park(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock, unsigned tag,
                       std::size_t value) {
  std::tuple<error_code, int> woken = co_await async_park(lot, &lock, tag, value, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(woken)) throw boost::system::system_error(std::get<0>(woken));
  const int code = std::get<1>(woken);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return ParkOutcome{code, state.cancelled() != asio::cancellation_type::none};
}

Task<bool> park_quietly(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock, unsigned tag) {
  std::tuple<error_code, int> woken = co_await async_park(lot, &lock, tag, 0, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(woken);
}

Task<void> park_or_throw(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock, unsigned tag) {
  const ParkOutcome out = co_await park(std::move(lot), std::move(lock), tag);
  if (out.cancelled) throw_cancellation();
}

}  // namespace vq::rt::detail
