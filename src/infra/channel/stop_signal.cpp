#include "infra/channel/stop_signal.hpp"

namespace vq::channel {

void StopSignal::fire_state(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->fired) return;
    s->fired = true;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (const auto& weak : children) {
    if (auto c = weak.lock()) fire_state(c);
  }
}

void StopSignal::fire() const { fire_state(state_); }

bool StopSignal::fired() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->fired; });
}

StopSignal StopSignal::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(c);
      return StopSignal(std::move(c));
    }
  }
  c->fired = true;
  return StopSignal(std::move(c));
}

}  // namespace vq::channel
