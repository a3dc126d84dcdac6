#pragma once
// The one waiting mechanism under every primitive of this module.
//
// A primitive keeps its state under `ParkingLot::mutex`. A coroutine that must wait decides
// so under the mutex and hands the held lock to park(), which queues it and only then
// releases the lock, so no wake-up can slip in between. Wakers call wake_one()/wake_all()
// with the mutex held; the woken coroutine is resumed by a post to its own executor, never
// inline. A parked coroutine that is cancelled leaves the queue and throws operation_aborted.
//
// Woken-then-cancelled: a waiter can be woken (and handed something, e.g. permits) and be
// cancelled before it resumes. park() reports that case so the caller can hand back what it
// was given instead of losing it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/runtime/runtime.hpp"

namespace vq::rt::detail {

class ParkingLot {
 public:
  ParkingLot();
  virtual ~ParkingLot();
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;

  // Guards the parked queue and the owner's own state.
  std::mutex mutex;

  // All of the following require `mutex` to be held by the caller.
  std::size_t parked(unsigned tag) const noexcept;
  // The `value` the oldest waiter with `tag` parked with; false when there is none.
  bool front_value(unsigned tag, std::size_t& value) const noexcept;
  // Wakes the oldest waiter with `tag`, handing it `code`; false when none is parked.
  bool wake_one(unsigned tag, int code = 0);
  std::size_t wake_all(unsigned tag, int code = 0);

  struct Queue;

 protected:
  // Called with `mutex` held after a waiter with `tag` left the queue because it was
  // cancelled; owners that hand things out in queue order use it to serve the next one.
  virtual void after_cancel(unsigned tag) { (void)tag; }

 private:
  friend struct ParkAccess;
  std::unique_ptr<Queue> queue_;
};

struct ParkOutcome {
  int code = 0;                 // what the waker handed over
  bool cancelled = false;       // woken, but the waiter was cancelled before it resumed
};

// Parks the calling coroutine until woken. `lock` must hold lot->mutex. Throws
// operation_aborted when cancelled while parked (or already cancelled on entry).
Task<ParkOutcome> park(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock, unsigned tag,
                       std::size_t value = 0);

// park() for waiters that are handed nothing: a late cancellation throws as well.
Task<void> park_or_throw(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock,
                         unsigned tag);

// park() for waiters that are handed nothing and lose a race on almost every call: true when
// woken, false when cancelled while parked. Unwinding an exception each time would cost more
// than the wait.
Task<bool> park_quietly(std::shared_ptr<ParkingLot> lot, std::unique_lock<std::mutex> lock, unsigned tag);

}  // namespace vq::rt::detail
