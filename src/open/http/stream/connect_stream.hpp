#pragma once
// The server-streaming Connect methods. A forwarder task reads the event bus and queues
// envelope frames on a channel bounded in bytes whose receiving end is the reply body (a client
// that leaves it full for a second has its stream ended: queue_chunk); the call that
// starts a stream ends as soon as the reply head can go out.
#include "biz/chat/attachment_store.hpp"
#include "common/runtime/channel.hpp"
#include "common/util/shared_text.hpp"
#include "domain/event/merged_receiver.hpp"
#include "open/http/connect/connect_chat_request.hpp"
#include "open/http/connect/methods.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vq::http {

// The event stream's frame limit: the first present of `count`, `maxEvents`, `max_events`
// when it is an unsigned integer (a present member of another type hides the later names);
// else 1 when `once` is true; else no limit.
std::optional<std::uint64_t> event_stream_frame_limit(const nlohmann::json& request);

// Subscribes to the bus, spawns connect_stream_events and answers the stream reply.
Response start_connect_event_stream(const ConnectRequest& req);

// Sends the greeting, then every event of the bus until the limit is reached (then the end
// frame); an event's frame is made once for every client of it (connect_event_frame_text). A closed bus or a client that went away ends it without the end frame, and events the
// subscription lost end it as a failure (end_streamed_answer_for_loss). Without a bus (`events`
// empty) nothing more can come: the greeting is followed by the end frame.
rt::Task<void> connect_stream_events(std::optional<std::uint64_t> limit, std::shared_ptr<MergedEventReceiver> events,
                                     rt::mpsc::Sender<SharedText> frames);
// The event stream's frame of an envelope: the Connect envelope of its AG-UI frame (an empty
// payload when that cannot be written).
std::string connect_event_frame_text(const DaemonEvent& event);

// Reads and checks the request, resolves its attachments, subscribes to the bus, starts the
// turn and answers the stream reply; every failure before that is one error reply.
rt::Task<Response> start_connect_chat_stream(ConnectRequest req);

// The store's records of the attachments, in order, as file descriptors. Blocking; the first
// failure is thrown (vq::Error). Without a store every attachment is missing.
std::vector<chat::FileDescriptor> resolve_stream_attachments(std::shared_ptr<chat::AttachmentStore> store,
                                                             std::vector<StreamAttachment> attachments);

// The frame a chat stream opens with, before any event of the bus; it takes the next number
// of the event sequence.
nlohmann::json chat_stream_start_frame(const std::string& turn_id, const std::string& session_id);

// Sends the start frame, then the events of the session that belong to the turn (the
// "chat_stream_" deltas left out), and the end frame right after "turn_completed" or
// "turn_failed". A closed bus (or none) or a client that went away ends it without the end
// frame; events the subscription (of the session's events) lost end it as a failure.
rt::Task<void> connect_stream_chat(std::string turn_id, std::string session_id,
                                   std::shared_ptr<MergedEventReceiver> events, rt::mpsc::Sender<SharedText> frames);

}  // namespace vq::http
