#pragma once
#include <vector>
// The two live channels of the daemon's events: the WebSocket event channel
// (`/api/rpc/event/stream/ws`, also `/ws`), which forwards every event of the bus to every
// connected client, and the chat stream (`/api/rpc/session/chat/stream`), which starts one
// chat turn and streams that session's events as server-sent events until the turn ends.
#include "common/runtime/channel.hpp"
#include "domain/event/merged_receiver.hpp"
#include "open/http/server/router.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vq::http {

// What one streamed answer may have queued for its client, in bytes, and how long its producer
// waits for room once that much is queued. While it waits, every bus envelope published meanwhile
// is held for it (tens of MB a second when turns stream long replies), so the wait is short: a
// client that leaves this much untaken and cannot make room for one more event within it is not
// keeping up, and its answer is ended (see queue_chunk). A client that takes nothing at all
// within a slice of that wait is not reading, and is ended after the slice.
inline constexpr std::size_t kStreamedAnswerQueueBytes = 2 << 20;
inline constexpr std::chrono::milliseconds kStreamedAnswerRoomWait{1000};
inline constexpr std::chrono::milliseconds kStreamedAnswerStallSlice{250};

// The channel between a streamed answer's producer and its body, bounded by kStreamedAnswerQueueBytes.
std::pair<rt::mpsc::Sender<std::string>, rt::mpsc::Receiver<std::string>> streamed_answer_channel();

// Queues `chunk` for the client, waiting up to kStreamedAnswerRoomWait for room. When none
// comes, the client is not reading: the answer is aborted (the connection is closed, or the
// HTTP/2 stream reset, rather than the body ended as if complete) and the loss logged. False
// when the chunk did not go, the client being gone or the answer aborted. `body` must outlive
// the wait.
Task<bool> queue_chunk(const rt::mpsc::Sender<std::string>& body, std::string chunk);

// The upgrade extracted first (400 for a request that is no WebSocket upgrade), then the
// token (401, empty body); then 101 with the session.
Task<Response> event_stream_ws_handler(std::shared_ptr<AppState> state, Request req);
// The greeting, then every event of the bus as it comes, answering pings, until the client
// goes or the bus closes.
Task<void> event_stream_ws_session(std::shared_ptr<AppState> state, std::shared_ptr<WebSocket> socket);
// The event channel's frame of an envelope; none when it cannot be written.
std::optional<std::string> event_envelope_to_ws_frame(const DaemonEvent& event);
// True for a client text that asks for a pong: " ping " (trimmed), or one holding
// `"type":"ping"` or `"event":"ping"`.
bool is_ws_ping_text(std::string_view text);
inline constexpr std::string_view kWsPongText = R"({"event":"pong","eventType":"pong"})";

Task<Response> chat_stream_sse_handler(std::shared_ptr<AppState> state, Request req);
// "event: <name>\ndata: <data>\n\n". Neither text can start a field or an event of its own:
// each line break (CR, LF or CRLF) in the name becomes a blank, and data holding line breaks
// goes out as one "data: " line per line, which a reader joins back with LF.
std::string sse_event(std::string_view name, std::string_view data);
// Feeds one chat stream: "start", then the session's events until a terminal one.
// `subscription` may be empty (no bus): the stream then ends after "start".
Task<void> forward_turn_events_to_sse(std::shared_ptr<MergedEventReceiver> subscription, std::string session_id,
                                      std::string turn_id, rt::mpsc::Sender<std::string> body);

// What a stream's reader gets from the bus: an envelope, a (logged) loss, the bus's end,
// or word that the response body is gone.
struct ReceiverGone {};
using MergedEvent = std::variant<DaemonEvent, MergedEventReceiver::Lagged, MergedEventReceiver::Closed, ReceiverGone>;
// The next envelope (control channel first), or whichever of the other outcomes comes first.
// A loss has been logged at WARN by the bus's receive ("merged event bus lagged; skipping
// missed frames", `missed`).
Task<MergedEvent> recv_merged_event(std::shared_ptr<MergedEventReceiver> subscription,
                                    rt::mpsc::Sender<std::string> body);
// A turn's last deltas can still wait on the stream channel when its terminal event is read
// (the control channel goes first): a stream that ends takes them without waiting, so the
// client gets every delta before the end. Control events read meanwhile are dropped.
std::vector<DaemonEvent> take_waiting_stream_events(MergedEventReceiver& subscription);

}  // namespace vq::http
