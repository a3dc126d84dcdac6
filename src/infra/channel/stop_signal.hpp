#pragma once
// A stop signal shared by threads: firing it fires its children; plain threads wait on it
// with a time limit. The supervisor tree of the channels is built from these.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vq::channel {

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<State>()) {}

  void fire() const;
  bool fired() const noexcept;
  // True as soon as the signal has fired; false when the time ran out first.
  bool wait_for(std::chrono::milliseconds d) const;
  // A new signal fired together with this one (at once when this one already has).
  StopSignal child() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit StopSignal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void fire_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace vq::channel
