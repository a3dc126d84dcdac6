#include "domain/event/event_bus.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/event/merged_receiver.hpp"

namespace vq {

namespace {

constexpr std::array<std::string_view, 11> kStreamEvents{
    "text_delta",         "thought_delta",        "thinking_delta",
    "reasoning_delta",    "chat_stream_delta",    "chat_stream_thinking",
    "TEXT_MESSAGE_CONTENT", "THINKING_TEXT_MESSAGE_CONTENT", "REASONING_MESSAGE_CONTENT",
    "REASONING_CONTENT",  "browser.frame"};

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

}  // namespace

nlohmann::json EventLagStats::to_json() const {
  return nlohmann::json{{"controlLaggedTotal", control_lagged_total.load(std::memory_order_relaxed)},
                        {"streamLaggedTotal", stream_lagged_total.load(std::memory_order_relaxed)}};
}

bool is_stream_event(std::string_view event_type) noexcept {
  for (auto name : kStreamEvents)
    if (name == event_type) return true;
  return false;
}

struct EventBus::Channels {
  EventSender control;
  std::optional<EventSender> stream;
};

EventBus::EventBus(std::unique_ptr<Channels> channels)
    : channels_(std::move(channels)), stats_(std::make_shared<EventLagStats>()) {}

EventBus::~EventBus() = default;

std::shared_ptr<EventBus> EventBus::over(const EventSender& control) {
  return std::shared_ptr<EventBus>(new EventBus(std::make_unique<Channels>(Channels{control, std::nullopt})));
}

std::shared_ptr<EventBus> EventBus::with_stream(const EventSender& control, const EventSender& stream) {
  return std::shared_ptr<EventBus>(new EventBus(std::make_unique<Channels>(Channels{control, stream})));
}

void EventBus::publish(DaemonEvent event) const {
  if (channels_->stream && is_stream_event(event.eventType)) {
    channels_->stream->send(std::move(event));
  } else {
    channels_->control.send(std::move(event));
  }
}

void EventBus::publish_control(DaemonEvent event) const { channels_->control.send(std::move(event)); }

const EventSender& EventBus::control_sender() const noexcept { return channels_->control; }

bool EventBus::has_stream() const noexcept { return channels_->stream.has_value(); }

std::size_t EventBus::control_receiver_count() const { return channels_->control.receiver_count(); }

std::size_t EventBus::stream_receiver_count() const {
  return channels_->stream ? channels_->stream->receiver_count() : 0;
}

MergedEventReceiver EventBus::subscribe() const {
  std::optional<EventReceiver> stream;
  if (channels_->stream) stream.emplace(channels_->stream->subscribe());
  return MergedEventReceiver(channels_->control.subscribe(), std::move(stream), stats_);
}

std::shared_ptr<EventBus> EventBus::create() {
  auto [control, control_rx] = rt::broadcast::channel<DaemonEvent>(kEventChannelCapacity);
  auto [stream, stream_rx] = rt::broadcast::channel<DaemonEvent>(kEventChannelCapacity);
  return with_stream(control, stream);
}

std::shared_ptr<EventBus> new_event_bus(const EventSender& control) { return EventBus::over(control); }
std::shared_ptr<EventBus> new_daemon_event_bus() { return EventBus::create(); }

void publish_stream_event(const EventBus& bus, DaemonEvent event) { bus.publish(std::move(event)); }

MergedEventReceiver subscribe_event_bus(const EventBus& bus) { return bus.subscribe(); }

std::pair<EventSender, EventReceiver> open_event_channel() {
  return rt::broadcast::channel<DaemonEvent>(kEventChannelCapacity);
}

MergedEventReceiver::MergedEventReceiver(EventReceiver control, std::optional<EventReceiver> stream,
                                         std::shared_ptr<EventLagStats> stats)
    : stream_(std::move(stream)),
      control_(std::move(control)),
      stats_(std::move(stats)),
      stream_closed_(!stream_.has_value()) {}

std::optional<MergedEventReceiver::Item> MergedEventReceiver::take(rt::broadcast::Received<DaemonEvent> r,
                                                                   bool stream) {
  if (auto* ev = std::get_if<DaemonEvent>(&r)) return Item(std::move(*ev));
  if (auto* lag = std::get_if<rt::broadcast::Lagged>(&r)) {
    auto& total = stream ? stats_->stream_lagged_total : stats_->control_lagged_total;
    total.fetch_add(lag->missed, std::memory_order_relaxed);
    return Item(Lagged{lag->missed, stream});
  }
  (stream ? stream_closed_ : control_closed_) = true;
  return std::nullopt;
}

std::optional<MergedEventReceiver::Item> MergedEventReceiver::try_recv(Order order) {
  for (;;) {
    if (control_closed_ && stream_closed_) return Item(Closed{});
    // Random order (unless the control channel is to go first), so that a busy channel
    // cannot starve the other.
    const bool stream_first =
        !stream_closed_ && (control_closed_ || (order == Order::random && coin_flip()));
    bool progressed = false;
    for (int k = 0; k < 2; ++k) {
      const bool stream = (k == 0) == stream_first;
      if (stream ? stream_closed_ : control_closed_) continue;
      auto r = stream ? stream_->try_recv() : control_.try_recv();
      if (!r) continue;
      if (auto item = take(std::move(*r), stream)) return item;
      progressed = true;  // a channel closed: look again
      break;
    }
    if (!progressed) return std::nullopt;
  }
}

namespace {

// One channel's result with the channel it came from.
struct FromChannel {
  FromChannel(rt::broadcast::Received<DaemonEvent> r, bool s) : received(std::move(r)), stream(s) {}
  rt::broadcast::Received<DaemonEvent> received;
  bool stream;
};

// `rx` shares the reader's cursor, so what it takes is taken for the reader.
rt::Task<FromChannel> receive_from(EventReceiver rx, bool stream) {
  auto r = co_await rx.recv();
  co_return FromChannel(std::move(r), stream);
}

}  // namespace

rt::Task<MergedEventReceiver::Item> MergedEventReceiver::recv(Order order) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    if (auto item = try_recv(order)) co_return std::move(*item);
    std::optional<Item> item;
    if (stream_closed_) {
      auto r = co_await control_.recv();
      item = take(std::move(r), false);
    } else if (control_closed_) {
      auto r = co_await stream_->recv();
      item = take(std::move(r), true);
    } else {
      // The losing receive is cancelled and consumes nothing.
      auto both = receive_from(control_, false) || receive_from(*stream_, true);
      auto either = co_await std::move(both);
      FromChannel got = std::visit([](auto& from) { return std::move(from); }, either);
      item = take(std::move(got.received), got.stream);
    }
    if (item) co_return std::move(*item);
  }
}

rt::Task<MergedEventReceiver::Item> merged_bus_recv(MergedEventReceiver& receiver) { return receiver.recv(); }

rt::Task<MergedEventReceiver::Item> merged_bus_recv_control_first(MergedEventReceiver& receiver) {
  return receiver.recv(MergedEventReceiver::Order::control_first);
}

}  // namespace vq
