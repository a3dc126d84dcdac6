#pragma once
// The daemon's event bus: a control channel and an optional stream channel for delta
// events, each a broadcast channel. Publishing never waits. Each reader is bounded alone, by
// the envelopes it wants (a chat stream: those of its session) and has not read: one that is
// kEventChannelCapacity of them behind, or behind by more than kEventChannelHeldBytes of them,
// loses its oldest, is told how many on its next receive, and the loss is counted per channel
// in the bus's EventLagStats; what other readers want or leave unread never counts against it.
// An envelope is held once however many readers hold it, and what all readers hold together
// stays within kEventChannelTotalBytes per channel (past it the reader furthest behind loses
// its oldest). The byte bounds keep readers that fall behind large envelopes (a turn's end
// carries its reply several times) from holding thousands of them.
//
// This header stays light for publishers; readers include merged_receiver.hpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "domain/event/daemon_event.hpp"

namespace vq::rt::broadcast {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace vq::rt::broadcast

namespace vq {

inline constexpr std::size_t kEventChannelCapacity = 4096;
inline constexpr std::size_t kEventChannelHeldBytes = 32 << 20;
inline constexpr std::size_t kEventChannelTotalBytes = 64 << 20;

using EventSender = rt::broadcast::Sender<DaemonEvent>;
using EventReceiver = rt::broadcast::Receiver<DaemonEvent>;
// Which envelopes a reader wants (every one when empty); asked under the bus's lock as each is
// published, so it must be quick.
using EventInterest = std::function<bool(const DaemonEvent&)>;

// Events that readers lost by falling behind, per channel; only ever increased.
struct EventLagStats {
  std::atomic<std::uint64_t> control_lagged_total{0};
  std::atomic<std::uint64_t> stream_lagged_total{0};
  // {"controlLaggedTotal": n, "streamLaggedTotal": n}, reported by diagnostics as "eventBus".
  nlohmann::json to_json() const;
};

// True for the delta events that go on the stream channel.
bool is_stream_event(std::string_view event_type) noexcept;
// True for traffic arriving from outside platforms ("<x>.inbound"), which the team routing reads.
bool is_inbound_event(std::string_view event_type) noexcept;

class MergedEventReceiver;

class EventBus {
 public:
  // A bus over an existing control channel with its own lag counters and no stream
  // channel: everything published through it, delta events included, goes to control.
  static std::shared_ptr<EventBus> over(const EventSender& control);
  // The daemon's bus: new control and stream channels of kEventChannelCapacity each.
  static std::shared_ptr<EventBus> create();
  // The daemon's bus: control and stream channels, new lag counters.
  static std::shared_ptr<EventBus> with_stream(const EventSender& control, const EventSender& stream);
  ~EventBus();

  // Routes delta events to the stream channel when there is one, everything else to
  // control. Never waits and never fails; an envelope nobody reads is dropped.
  void publish(DaemonEvent event) const;
  // Sends straight on the control channel.
  void publish_control(DaemonEvent event) const;

  const EventSender& control_sender() const noexcept;
  bool has_stream() const noexcept;
  // Readers of each channel right now (0 for a stream channel the bus lacks).
  std::size_t control_receiver_count() const;
  std::size_t stream_receiver_count() const;
  const std::shared_ptr<EventLagStats>& lag_stats() const noexcept { return stats_; }
  // A reader of both channels that sees only events sent from now on, those `wants` accepts
  // (every one when empty): it is bounded, and woken, by those alone.
  MergedEventReceiver subscribe(EventInterest wants = {}) const;
  // A reader of the events of one session (those whose session id is `session_id`).
  MergedEventReceiver subscribe_session(std::string session_id) const;
  // A reader of the control channel's events whose type ends in ".inbound", from now on.
  EventReceiver subscribe_inbound() const;

 private:
  struct Channels;
  explicit EventBus(std::unique_ptr<Channels> channels);
  std::unique_ptr<Channels> channels_;
  std::shared_ptr<EventLagStats> stats_;
};

// EventBus::over, for wiring code that follows the free-function style.
std::shared_ptr<EventBus> new_event_bus(const EventSender& control);
// EventBus::create.
std::shared_ptr<EventBus> new_daemon_event_bus();
void publish_stream_event(const EventBus& bus, DaemonEvent event);
MergedEventReceiver subscribe_event_bus(const EventBus& bus);

}  // namespace vq
