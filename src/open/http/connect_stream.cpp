#include "open/http/connect_stream.hpp"

#include <nlohmann/json.hpp>
#include <variant>


#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect_reply.hpp"
#include "open/http/stream.hpp"

namespace vq::http {
namespace {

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
  std::shared_ptr<MergedEventReceiver> events;
  if (req.state && req.state->events) events = std::make_shared<MergedEventReceiver>(req.state->events->subscribe());
  auto [tx, rx] = rt::mpsc::channel<std::string>(kConnectStreamCapacity);
  rt::spawn(connect_stream_events(limit, std::move(events), std::move(tx)));
  return connect_stream_response(std::move(rx));
}

rt::Task<void> connect_stream_events(std::optional<std::uint64_t> limit, std::shared_ptr<MergedEventReceiver> events,
                                     rt::mpsc::Sender<std::string> frames) {
  if (!co_await frames.send(event_message_frame(connected_event()))) co_return;
  std::uint64_t sent = 1;
  while (events && !(limit && sent >= *limit)) {
    MergedEvent next = co_await recv_merged_event(events, frames);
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
