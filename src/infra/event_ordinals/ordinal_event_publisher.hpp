#pragma once
// The publisher in front of the daemon's event bus: before an event goes out it numbers it
// within its session (1, 2, 3, ... in publishing order), so that a reader can tell whether it
// missed some of a session's events. Events that belong to no session share one count.
//
// Only the most recently stamped sessions are remembered (4096 by default): a session that
// has been quiet while that many others were stamped starts again at 1.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "domain/event/event_bus.hpp"
#include "domain/event/event_publisher.hpp"

namespace vq {

class OrdinalEventPublisher final : public EventPublisher {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit OrdinalEventPublisher(std::shared_ptr<EventBus> bus, std::size_t capacity = kDefaultCapacity);

  // Stamps the event unless it already carries an ordinal, then publishes it on the bus.
  void publish(DaemonEvent event) override;
  // True when the bus has a reader on either channel.
  bool has_subscribers() override;

  const std::shared_ptr<EventBus>& bus() const noexcept { return bus_; }

 private:
  struct Count {
    std::uint64_t count = 0;
    std::list<const std::string*>::iterator place;  // in order_
  };

  std::uint64_t next_session_ordinal(const std::string& key);

  std::shared_ptr<EventBus> bus_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
  // The keys of counts_, least recently stamped first. Stamping a known session moves its entry
  // and allocates nothing: an event no longer leaves a small allocation behind that outlives it.
  std::list<const std::string*> order_;
  std::atomic<std::uint64_t> without_session_{0};
};

// The session an event is counted under: its session id, else the payload's "sessionId",
// "session_id" or "threadId" (first present), trimmed; none when blank or absent.
std::optional<std::string> ordinal_session_key(const DaemonEvent& event);

}  // namespace vq
