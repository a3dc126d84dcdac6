#pragma once
// The server-streaming Connect methods. A forwarder task reads the event bus and writes
// envelope frames into a bounded channel whose receiving end is the reply body; the call
// that starts a stream ends as soon as the reply head can go out.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/runtime/channel.hpp"
#include "domain/event/merged_receiver.hpp"
#include "open/http/connect_dispatch.hpp"

namespace vq::http {

// Frames a stream may have queued before its forwarder waits for the client.
inline constexpr std::size_t kConnectStreamCapacity = 64;

// The event stream's frame limit: the first present of `count`, `maxEvents`, `max_events`
// when it is an unsigned integer (a present member of another type hides the later names);
// else 1 when `once` is true; else no limit.
std::optional<std::uint64_t> event_stream_frame_limit(const nlohmann::json& request);

// Subscribes to the bus, spawns connect_stream_events and answers the stream reply.
Response start_connect_event_stream(const ConnectRequest& req);

// Sends the greeting, then every event of the bus until the limit is reached (then the end
// frame). A closed bus or a client that went away ends it without the end frame. Without a
// bus (`events` empty) nothing more can come: the greeting is followed by the end frame.
rt::Task<void> connect_stream_events(std::optional<std::uint64_t> limit, std::shared_ptr<MergedEventReceiver> events,
                                     rt::mpsc::Sender<std::string> frames);

}  // namespace vq::http
