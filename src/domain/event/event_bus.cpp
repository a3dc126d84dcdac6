#include "domain/event/event_bus.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log/log.hpp"
#include "domain/event/merged_receiver.hpp"

namespace vq {

namespace {

constexpr std::string_view kLogTarget = "velquined_domain::event";

constexpr std::array<std::string_view, 11> kStreamEvents{
    "text_delta",         "thought_delta",        "thinking_delta",
    "reasoning_delta",    "chat_stream_delta",    "chat_stream_thinking",
    "TEXT_MESSAGE_CONTENT", "THINKING_TEXT_MESSAGE_CONTENT", "REASONING_MESSAGE_CONTENT",
    "REASONING_CONTENT",  "browser.frame"};

// What an envelope held for readers costs, once however many readers hold it: its texts. The
// frames of it are counted where they are made (shared_event_frame).
std::size_t held_weight(const DaemonEvent& event) {
  return event.payloadJson.size() + event.eventType.size() + event.event.size() + event.type.size() + 256;
}

std::pair<EventSender, EventReceiver> new_ring() {
  return rt::broadcast::weighed_channel<DaemonEvent>(kEventChannelCapacity, &held_weight, kEventChannelHeldBytes,
                                                     kEventChannelTotalBytes);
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

bool is_inbound_event(std::string_view event_type) noexcept { return event_type.ends_with(".inbound"); }

struct EventBus::Channels {
  Channels(EventSender c, std::optional<EventSender> s) : control(std::move(c)), stream(std::move(s)) {}
  EventSender control;
  std::optional<EventSender> stream;

  void send_control(DaemonEvent event) const { control.send(std::move(event)); }
};

EventBus::EventBus(std::unique_ptr<Channels> channels)
    : channels_(std::move(channels)), stats_(std::make_shared<EventLagStats>()) {}

EventBus::~EventBus() = default;

std::shared_ptr<EventBus> EventBus::over(const EventSender& control) {
  return std::shared_ptr<EventBus>(new EventBus(std::make_unique<Channels>(Channels(control, std::nullopt))));
}

std::shared_ptr<EventBus> EventBus::with_stream(const EventSender& control, const EventSender& stream) {
  return std::shared_ptr<EventBus>(new EventBus(std::make_unique<Channels>(Channels(control, stream))));
}

void EventBus::publish(DaemonEvent event) const {
  event.frame_text.arm();
  if (channels_->stream && is_stream_event(event.eventType)) {
    channels_->stream->send(std::move(event));
  } else {
    channels_->send_control(std::move(event));
  }
}

void EventBus::publish_control(DaemonEvent event) const {
  event.frame_text.arm();
  channels_->send_control(std::move(event));
}

const EventSender& EventBus::control_sender() const noexcept { return channels_->control; }

bool EventBus::has_stream() const noexcept { return channels_->stream.has_value(); }

std::size_t EventBus::control_receiver_count() const { return channels_->control.receiver_count(); }

std::size_t EventBus::stream_receiver_count() const {
  return channels_->stream ? channels_->stream->receiver_count() : 0;
}

MergedEventReceiver EventBus::subscribe(EventInterest wants) const {
  std::optional<EventReceiver> stream;
  if (channels_->stream) stream.emplace(channels_->stream->subscribe(wants));
  return MergedEventReceiver(channels_->control.subscribe(std::move(wants)), std::move(stream), stats_);
}

MergedEventReceiver EventBus::subscribe_session(std::string session_id) const {
  return subscribe([id = std::move(session_id)](const DaemonEvent& e) { return e.session_id == id; });
}

EventReceiver EventBus::subscribe_inbound() const {
  return channels_->control.subscribe([](const DaemonEvent& e) { return is_inbound_event(e.eventType); });
}

std::shared_ptr<EventBus> EventBus::create() {
  auto [control, control_rx] = new_ring();
  auto [stream, stream_rx] = new_ring();
  return with_stream(control, stream);
}

std::shared_ptr<EventBus> new_event_bus(const EventSender& control) { return EventBus::over(control); }
std::shared_ptr<EventBus> new_daemon_event_bus() { return EventBus::create(); }

void publish_stream_event(const EventBus& bus, DaemonEvent event) { bus.publish(std::move(event)); }

MergedEventReceiver subscribe_event_bus(const EventBus& bus) { return bus.subscribe(); }

std::pair<EventSender, EventReceiver> open_event_channel() {
  return new_ring();
}

MergedEventReceiver::MergedEventReceiver(EventReceiver control, std::optional<EventReceiver> stream,
                                         std::shared_ptr<EventLagStats> stats)
    : stream_(std::move(stream)),
      control_(std::move(control)),
      stats_(std::move(stats)),
      stream_closed_(!stream_.has_value()) {}

template <class Out, class V>
std::optional<Out> MergedEventReceiver::take(std::variant<V, rt::broadcast::Lagged, rt::broadcast::Closed> r,
                                             bool stream) {
  if (auto* value = std::get_if<0>(&r)) {
    if constexpr (requires { std::variant_size<V>::value; }) {
      return std::visit([](auto& v) { return Out(std::move(v)); }, *value);
    } else {
      return Out(std::move(*value));
    }
  }
  if (auto* lag = std::get_if<rt::broadcast::Lagged>(&r)) return lost(lag->missed, stream);
  (stream ? stream_closed_ : control_closed_) = true;
  return std::nullopt;
}

MergedEventReceiver::Lagged MergedEventReceiver::lost(std::uint64_t missed, bool stream) {
  auto& total = stream ? stats_->stream_lagged_total : stats_->control_lagged_total;
  total.fetch_add(missed, std::memory_order_relaxed);
  if (log_lags_)
    log::warn(kLogTarget, "merged event bus lagged; skipping missed frames",
              {{"missed", missed}, {"channel", stream ? "stream" : "control"}});
  return Lagged{missed, stream};
}

template <class Out, class Read>
std::optional<Out> MergedEventReceiver::next(Read read) {
  for (;;) {
    if (control_closed_ && stream_closed_) return Out(Closed{});
    // A loss on either channel comes before anything of the other: a turn's end (control) read
    // while its lost deltas (stream) go unreported would end the reader's answer as if whole.
    for (const bool stream : {false, true}) {
      if (stream ? stream_closed_ : control_closed_) continue;
      if (const std::uint64_t missed = (stream ? *stream_ : control_).take_missed()) return Out(lost(missed, stream));
    }
    // Control first: ready control events go ahead of deltas.
    bool progressed = false;
    for (const bool stream : {false, true}) {
      if (stream ? stream_closed_ : control_closed_) continue;
      auto r = read(stream ? *stream_ : control_);
      if (!r) continue;
      if (auto item = take<Out>(std::move(*r), stream)) return item;
      progressed = true;  // a channel closed: look again
      break;
    }
    if (!progressed) return std::nullopt;
  }
}

std::optional<MergedEventReceiver::Item> MergedEventReceiver::try_recv() {
  return next<Item>([](EventReceiver& rx) { return rx.try_recv(); });
}

std::optional<MergedEventReceiver::Item> MergedEventReceiver::try_recv_looking(const Look& look) {
  if (!look) return try_recv();
  return next<Item>([&look](EventReceiver& rx) { return rx.try_recv_looking(look); });
}

std::optional<MergedEventReceiver::FrameItem> MergedEventReceiver::try_recv_frame(EventFrameKind kind) {
  return next<FrameItem>([kind](EventReceiver& rx) {
    return rx.try_recv_shared([kind](std::shared_ptr<const DaemonEvent> e) {
      using Look = std::variant<std::shared_ptr<const std::string>, std::shared_ptr<const DaemonEvent>>;
      if (auto text = written_event_frame(*e, kind)) return Look(std::move(text));
      return Look(std::move(e));
    });
  });
}

void MergedEventReceiver::set_standing(rt::broadcast::Standing standing) {
  if (stream_) stream_->set_standing(standing);
  control_.set_standing(std::move(standing));
  has_standing_ = true;
}

rt::Task<void> MergedEventReceiver::ready() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (control_closed_ && stream_closed_) co_return;
  if (stream_closed_) {
    co_await control_.readable();
  } else if (control_closed_) {
    co_await stream_->readable();
  } else {
    // Neither wait consumes anything, so the loser's cancellation loses nothing.
    auto either = control_.readable() || stream_->readable();
    co_await std::move(either);
  }
}

rt::Task<MergedEventReceiver::Item> MergedEventReceiver::recv() {
  for (;;) {
    if (auto item = try_recv()) co_return std::move(*item);
    co_await ready();
  }
}

rt::Task<MergedEventReceiver::Item> merged_bus_recv(MergedEventReceiver& receiver) { return receiver.recv(); }

}  // namespace vq
