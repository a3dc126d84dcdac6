#include "open/http/connect_stream.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect_reply.hpp"

namespace vq::http {
namespace {

using namespace std::chrono_literals;

// How often a forwarder waiting on a quiet bus looks whether its client is still there.
constexpr auto kBodyPoll = 250ms;

struct ReceiverGone {};
using StreamItem = std::variant<DaemonEvent, MergedEventReceiver::Lagged, MergedEventReceiver::Closed, ReceiverGone>;

rt::Task<void> wait_receiver_gone(rt::mpsc::Sender<std::string> frames) {
  while (!frames.is_closed()) co_await rt::sleep(kBodyPoll);
}

// The bus's item in a wrapper: the race below would flatten a bare variant into its own.
struct FromBus {
  explicit FromBus(MergedEventReceiver::Item i) : item(std::move(i)) {}
  MergedEventReceiver::Item item;
};

rt::Task<FromBus> next_from_bus(MergedEventReceiver& events) {
  MergedEventReceiver::Item item = co_await events.recv();
  co_return FromBus(std::move(item));
}

// The next bus item, or ReceiverGone once the reply body has been dropped. The bus's merged
// receive has already counted and logged a lag ("merged event bus lagged; skipping missed
// frames") when it reports one. `events` lives in the awaiting forwarder's frame.
rt::Task<StreamItem> recv_merged_event(MergedEventReceiver& events, rt::mpsc::Sender<std::string> frames) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (frames.is_closed()) co_return ReceiverGone{};
  auto race = next_from_bus(events) || wait_receiver_gone(frames);
  auto first = co_await std::move(race);
  auto* got = std::get_if<FromBus>(&first);
  if (!got) co_return ReceiverGone{};
  co_return std::visit([](auto& v) { return StreamItem(std::move(v)); }, got->item);
}

std::string event_message_frame(const DaemonEvent& event) {
  std::string payload;
  try {
    payload = agui_frame(event).dump();
  } catch (const std::exception&) {  // not serialisable: the frame goes out empty
    payload.clear();
  }
  return encode_connect_envelope(kConnectMessageFlag, payload);
}

}  // namespace

std::optional<std::uint64_t> event_stream_frame_limit(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  for (const char* name : {"count", "maxEvents", "max_events"}) {
    auto it = request.find(name);
    if (it == request.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    break;
  }
  auto once = request.find("once");
  if (once != request.end() && once->is_boolean() && once->get<bool>()) return 1;
  return std::nullopt;
}

Response start_connect_event_stream(const ConnectRequest& req) {
  const std::optional<std::uint64_t> limit = event_stream_frame_limit(req.request);
  std::optional<MergedEventReceiver> events;
  if (req.state && req.state->events) events.emplace(req.state->events->subscribe());
  auto [tx, rx] = rt::mpsc::channel<std::string>(kConnectStreamCapacity);
  rt::spawn(connect_stream_events(limit, std::move(events), std::move(tx)));
  return connect_stream_response(std::move(rx));
}

rt::Task<void> connect_stream_events(std::optional<std::uint64_t> limit, std::optional<MergedEventReceiver> events,
                                     rt::mpsc::Sender<std::string> frames) {
  if (!co_await frames.send(event_message_frame(connected_event()))) co_return;
  std::uint64_t sent = 1;
  while (events && !(limit && sent >= *limit)) {
    StreamItem next = co_await recv_merged_event(*events, frames);
    if (auto* event = std::get_if<DaemonEvent>(&next)) {
      if (!co_await frames.send(event_message_frame(*event))) co_return;
      ++sent;
    } else if (!std::holds_alternative<MergedEventReceiver::Lagged>(next)) {
      co_return;  // the bus closed or the client went away
    }
  }
  co_await frames.send(connect_end_frame());
}

}  // namespace vq::http
