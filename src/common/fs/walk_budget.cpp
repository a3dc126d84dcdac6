#include "common/fs/walk_budget.hpp"

#include "common/runtime/worker_thread.hpp"

namespace vq {

WalkBudget::WalkBudget(std::size_t max_entries, std::chrono::milliseconds max_time) noexcept
    : left_(max_entries), deadline_(std::chrono::steady_clock::now() + max_time) {}

bool WalkBudget::take() noexcept {
  if (spent_) return false;
  // The clock and the request cost little beside reading a folder entry.
  if (left_ == 0 || std::chrono::steady_clock::now() >= deadline_ || rt::blocking_job_cancelled()) {
    spent_ = true;
    return false;
  }
  --left_;
  return true;
}

}  // namespace vq
