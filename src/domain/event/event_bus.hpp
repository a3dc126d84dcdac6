#pragma once
// The daemon's event bus: a control channel and an optional stream channel for delta
// events, each a broadcast channel holding 4096 envelopes. Publishing never waits: a
// reader that is 4096 envelopes behind, or behind by more than kEventChannelHeldBytes of
// envelopes, loses the oldest ones, is told how many on its next receive, and the loss is
// counted per channel in the bus's EventLagStats. The byte bound keeps readers that fall
// behind large envelopes (a turn's end carries its reply several times) from holding
// 4096 of them.
//
// This header stays light for publishers; readers include merged_receiver.hpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

using EventSender = rt::broadcast::Sender<DaemonEvent>;
using EventReceiver = rt::broadcast::Receiver<DaemonEvent>;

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
  // A reader of both channels that sees only events sent from now on.
  MergedEventReceiver subscribe() const;
  // A reader of the events whose type ends in ".inbound" (sent on control as well), from now
  // on: a reader that wants only those is not woken by every other event.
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
