#pragma once
#include <vector>
// The two live channels of the daemon's events: the WebSocket event channel
// (`/api/rpc/event/stream/ws`, also `/ws`), which forwards every event of the bus to every
// connected client, and the chat stream (`/api/rpc/session/chat/stream`), which starts one
// chat turn and streams that session's events as server-sent events until the turn ends.
#include "common/runtime/channel.hpp"
#include "common/util/shared_text.hpp"
#include "domain/event/merged_receiver.hpp"
#include "open/http/server/router.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vq::http {

// The one rule for every streamed answer (Connect streams, the chat stream's server-sent
// events, the event WebSocket): its producer queues what it sends with queue_chunk on a
// streamed_answer_channel, and the transport writes that out at the client's pace, telling the
// channel of every progress the client makes (a piece taken, bytes the peer acknowledged,
// window it granted). A client is judged by that progress, not by the room it leaves:
// - one not seen taking anything in the last slice may leave kStreamedAnswerQueueBytes
//   untaken; one that takes may fall behind by up to kStreamedAnswerBacklogBytes, enough for
//   any single event the daemon sends (a turn's end carries its reply about four times), and a
//   single event larger than the queue goes alone, at the client's pace;
// - what all streamed answers hold together stays within kStreamedAnswersBudgetBytes, so that
//   many slow clients cannot add up;
// - past that, the producer waits for room, holding up the bus for this client alone (every
//   envelope published meanwhile is kept for it), so a client that takes nothing for
//   kStreamedAnswerRoomWait while something waits for it is ended (one that never took anything
//   after a slice), and one at its backlog bound that cannot make room within the wait too;
// - when the budget is spent (a producer finds no room in it), the clients that take nothing pay,
//   never those that read: every answer whose channel holds something (queued, or the piece its
//   transport is writing) and whose client took nothing of it for kStreamedAnswerIdleHolding is
//   ended, largest first, until the budget has room for what waits.
inline constexpr std::size_t kStreamedAnswerQueueBytes = 2 << 20;
inline constexpr std::size_t kStreamedAnswerBacklogBytes = 32 << 20;
inline constexpr std::size_t kStreamedAnswersBudgetBytes = 128 << 20;
// What an open streamed answer counts against kStreamedAnswersBudgetBytes before anything is
// made for it, and for as long as it lives, besides what it queues: its share of what the daemon
// keeps for each client (its task, its place on the event bus, its connection's buffers). A new
// answer whose share does not fit is refused at once (refused_streamed_answer) rather than
// admitted and ended later, and one client cannot open answers faster than the daemon lets
// ended ones go: an answer's share comes back only once its producer has ended. Shares fit in
// half the budget (the refusal is decided there), so that answers opened and left idle never keep
// others from queueing; each also counts against the whole budget, past its limit if need be.
inline constexpr std::size_t kStreamedAnswerShareBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kStreamedAnswerRoomWait{1000};
inline constexpr std::chrono::milliseconds kStreamedAnswerStallSlice{250};
inline constexpr std::chrono::milliseconds kStreamedAnswerIdleHolding = kStreamedAnswerRoomWait + kStreamedAnswerStallSlice;

// The channel between a streamed answer's producer and its body (or its WebSocket's messages):
// bounded by kStreamedAnswerBacklogBytes, and counted against the daemon's budget of streamed
// answers. It may carry texts shared by every client of an event (an event's frame): such a text
// costs the budget nothing here, as whoever made it counted it there once (shared_event_frame);
// while the budget is past its limit, queue_chunk queues one at a time.
std::pair<rt::mpsc::Sender<SharedText>, rt::mpsc::Receiver<SharedText>> streamed_answer_channel();
// The budget every streamed_answer_channel counts against (kStreamedAnswersBudgetBytes).
const std::shared_ptr<rt::mpsc::WeightBudget>& streamed_answers_budget();
// A new streamed answer: its channel, and its share (kStreamedAnswerShareBytes) of the budget,
// which its producer holds until it ends (run it through holding_share).
struct AdmittedAnswer {
  rt::mpsc::Sender<SharedText> tx;
  rt::mpsc::Receiver<SharedText> rx;
  std::shared_ptr<const void> share;
};
// None, nothing taken, when the share does not fit: the answer is then refused
// (refused_streamed_answer, or WebSocket::refuse_stream) before anything is done for it.
std::optional<AdmittedAnswer> admit_streamed_answer();
// Runs an answer's producer, its share held until the producer ends.
Task<void> holding_share(std::shared_ptr<const void> share, Task<void> producer);
// The answer of a streamed answer refused for want of room: 503 "[UNAVAILABLE] …" (the Connect
// error when `connect`), which HTTP/2 sends as a stream reset with REFUSED_STREAM.
Response refused_streamed_answer(bool connect);
// Logs such a refusal ("streamed answer refused: the budget of streamed answers is spent").
void log_streamed_answer_refused();
inline constexpr std::string_view kStreamedAnswerRefused =
    "[UNAVAILABLE] streamed answers are at their memory budget; try again shortly";

// Queues `chunk` for the client under the rule above. When the client is ended, the answer is
// aborted (the connection is closed, the HTTP/2 stream reset or the WebSocket closed with 1008,
// rather than the body ended as if complete) and the loss logged. False when the chunk did not
// go, the client being gone or the answer aborted. `body` must outlive the wait.
// A text shared by several answers (an event's frame for every client of it) is referred to,
// never copied.
Task<bool> queue_chunk(const rt::mpsc::Sender<SharedText>& body, SharedText chunk);
// Waits, under the same rule, until the client has room for kStreamedAnswerRoomAhead more within
// its own bound, queueing nothing: a producer takes its next event only then, so that nothing is
// made for a client whose queue is full. False when the client is gone or its answer was ended.
Task<bool> wait_for_room(const rt::mpsc::Sender<SharedText>& body);
inline constexpr std::size_t kStreamedAnswerRoomAhead = 64 << 10;

// The upgrade extracted first (400 for a request that is no WebSocket upgrade), then the
// token (401, empty body); then 101 with the session.
Task<Response> event_stream_ws_handler(std::shared_ptr<AppState> state, Request req);
// The greeting, then every event of the bus as it comes, answering pings, until the client
// goes or the bus closes; every message goes through one streamed answer channel handed to the
// socket, under the rule of every streamed answer.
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
// `subscription` (of the session's events) may be empty (no bus): the stream then ends after
// "start". Events it lost end the stream as a failure (end_streamed_answer_for_loss).
Task<void> forward_turn_events_to_sse(std::shared_ptr<MergedEventReceiver> subscription, std::string session_id,
                                      std::string turn_id, rt::mpsc::Sender<SharedText> body);

// What a stream's reader gets from the bus: an envelope, a (logged) loss, the bus's end,
// or word that the response body is gone.
struct ReceiverGone {};
using MergedEvent = std::variant<DaemonEvent, MergedEventReceiver::Lagged, MergedEventReceiver::Closed, ReceiverGone>;
// The next envelope (control channel first), or whichever of the other outcomes comes first.
// A loss has been logged at WARN by the bus's receive ("merged event bus lagged; skipping
// missed frames", `missed`).
// `look` (optional): what of each envelope the reader keeps, made under the receiver's lock
// instead of a copy of the whole envelope.
using EnvelopeLook = MergedEventReceiver::Look;
Task<MergedEvent> recv_merged_event(std::shared_ptr<MergedEventReceiver> subscription,
                                    rt::mpsc::Sender<SharedText> body, EnvelopeLook look = {});
// The same for a reader that sends every envelope as a frame of `kind` made by `write` (its one
// writer): the frame of the next envelope, written once for every reader of it (another
// reader's, or made here, counted once against the budget of streamed answers); an envelope
// whose frame cannot be written is passed over.
using EventFrame = std::variant<std::shared_ptr<const std::string>, MergedEventReceiver::Lagged,
                                MergedEventReceiver::Closed, ReceiverGone>;
Task<EventFrame> recv_event_frame(std::shared_ptr<MergedEventReceiver> subscription, rt::mpsc::Sender<SharedText> body,
                                  EventFrameKind kind, EventFrameWriter write);
// A turn's last deltas can still wait on the stream channel when its terminal event is read
// (the control channel goes first): a stream that ends takes them without waiting, so the
// client gets every delta before the end. Control events read meanwhile are dropped; none when
// the subscription lost events meanwhile.
std::optional<std::vector<DaemonEvent>> take_waiting_stream_events(MergedEventReceiver& subscription,
                                                                   const EnvelopeLook& look = {});

// A streamed answer whose subscription lost events of its own (its reader fell behind) ends as a
// failure its client can tell from a complete one: aborted (HTTP/1.1 closes the connection
// without the last chunk, HTTP/2 resets the stream, the WebSocket closes with 1008), and logged.
void end_streamed_answer_for_loss(const rt::mpsc::Sender<SharedText>& body, std::uint64_t missed);

}  // namespace vq::http
