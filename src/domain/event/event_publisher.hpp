#pragma once
// What a service that announces events holds instead of the bus itself, so that start-up can
// put a stamping publisher in front of the bus.
#include "domain/event/daemon_event.hpp"

namespace vq {

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void publish(DaemonEvent event) = 0;
  // True when anybody reads what is published; a publisher that cannot tell says yes.
  virtual bool has_subscribers() { return true; }
};

}  // namespace vq
