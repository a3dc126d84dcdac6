#include "open/http/stream/stream.hpp"

#include "biz/chat/chat_runtime.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/memory_trim.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <type_traits>

namespace vq::http {

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::stream";

constexpr std::string_view kChatRuntimeDown = "[UNAVAILABLE] chat runtime is not running";

constexpr std::array<std::string_view, 5> kTerminalEvents{"chat_stream_done", "chat_stream_stopped",
                                                          "chat_stream_error", "turn_failed", "turn_completed"};

// Why a request is no WebSocket upgrade; none when it is one.
std::optional<std::string_view> upgrade_refusal(const Request& req) {
  if (req.method != "GET") return "WebSocket upgrade requires GET";
  if (!is_websocket_upgrade(req)) return "not a WebSocket upgrade request";
  if (req.header("sec-websocket-version") != std::optional<std::string_view>("13"))
    return "sec-websocket-version must be 13";
  if (!req.header("sec-websocket-key")) return "sec-websocket-key is missing";
  return std::nullopt;
}

std::optional<std::string> first_param(const QueryMap& query, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (auto it = query.find(name); it != query.end()) return it->second;
  return std::nullopt;
}

// How a reader of the bus stands, judged by its own client alone: held back while its answer
// holds something its client has taken nothing of for a slice (or the client is gone), whatever
// the daemon holds for others. Past the bus's total bound such readers lose envelopes first, so
// that one that keeps up never pays for clients that do not read, however long it has been open.
rt::broadcast::Standing standing_of(const rt::mpsc::Sender<SharedText>& body) {
  return [watch = body.watch()] {
    const auto look = watch.look();
    if (!look) return true;
    return look->held > 0 && std::chrono::steady_clock::now() - look->idle_from > kStreamedAnswerStallSlice;
  };
}

// The next item `try_recv` takes from the bus (a loss has been counted, and logged unless
// switched off, by the receive itself); none once the client is gone.
template <class TryRecv>
Task<std::optional<typename std::invoke_result_t<TryRecv&, MergedEventReceiver&>::value_type>> next_or_gone(
    std::shared_ptr<MergedEventReceiver> subscription, rt::mpsc::Sender<SharedText> body, TryRecv try_recv) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!subscription->has_standing()) subscription->set_standing(standing_of(body));
  for (;;) {
    // Nothing is taken off the bus (copied, then written out) for a client with no room for it:
    // the bus holds the envelope once for every reader, while a copy waiting for each would add up.
    if (!co_await wait_for_room(body)) co_return std::nullopt;
    if (auto item = try_recv(*subscription)) co_return std::move(*item);
    // Only waits are raced; neither takes an item, so the loser loses nothing.
    auto either = subscription->ready() || body.closed_quietly();
    auto first = co_await std::move(either);
    // The closed wait ends first without a close only when this whole wait is being cancelled.
    if (first.index() == 1 && !std::get<1>(first)) rt::throw_cancellation();
  }
}

// Bus to client: every envelope as a frame, until the bus closes, the client goes or its
// answer is ended. Every envelope is this client's, so a loss ends its answer as a failure.
// The subscription is the forwarder's alone and is let go as it ends: what the bus holds for
// a client whose answer was ended goes at once, not once its connection closes.
Task<void> forward_bus_to_client(std::shared_ptr<MergedEventReceiver> subscription, rt::mpsc::Sender<SharedText> out) {
  for (;;) {
    EventFrame next = co_await recv_event_frame(subscription, out, EventFrameKind::event_channel, &event_frame_text);
    if (auto* frame = std::get_if<std::shared_ptr<const std::string>>(&next)) {
      if (co_await queue_chunk(out, SharedText(std::move(*frame)))) continue;
    } else if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&next)) {
      end_streamed_answer_for_loss(out, lost->missed);
    }
    break;  // ended, closed, or the client is gone
  }
  subscription.reset();
}

// Client to us: pongs for ping texts, until the client goes or its answer is ended.
Task<void> answer_client(std::shared_ptr<WebSocket> socket, rt::mpsc::Sender<SharedText> out) {
  for (;;) {
    std::optional<WsMessage> message = co_await socket->read();
    if (!message) co_return;
    if (message->binary || !is_ws_ping_text(message->data)) continue;
    if (!co_await queue_chunk(out, SharedText(std::string(kWsPongText)))) co_return;
  }
}

bool is_terminal_event(std::string_view name) {
  for (auto t : kTerminalEvents)
    if (t == name) return true;
  return false;
}

}  // namespace

// ---- WebSocket event channel ----

std::optional<std::string> event_envelope_to_ws_frame(const DaemonEvent& event) {
  try {
    return event_frame_text(event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_ws_ping_text(std::string_view text) {
  const std::string_view t = trim(text);
  return t == "ping" || t.find(R"("type":"ping")") != std::string_view::npos ||
         t.find(R"("event":"ping")") != std::string_view::npos;
}

Task<Response> event_stream_ws_handler(std::shared_ptr<AppState> state, Request req) {
  if (auto refusal = upgrade_refusal(req)) co_return text_response(400, std::string(*refusal), "text/plain; charset=utf-8");
  if (!check_request_token(req.headers, req.query())) co_return empty_response(401);
  Response res = empty_response(101);
  res.websocket = [state](std::shared_ptr<WebSocket> socket) { return event_stream_ws_session(state, std::move(socket)); };
  co_return res;
}

Task<void> event_stream_ws_session(std::shared_ptr<AppState> state, std::shared_ptr<WebSocket> socket) {
  // Every message the client gets, the pongs too, goes through one streamed answer; once its
  // senders are all gone the transport closes the connection.
  auto admitted = admit_streamed_answer();
  if (!admitted) {
    log_streamed_answer_refused();
    socket->refuse_stream();
    co_return;
  }
  // The share is held by this session's frame until it ends.
  const auto& out = admitted->tx;
  socket->send_stream(std::move(admitted->rx));
  // Subscribed before the greeting: a client that acts once greeted sees every event that follows.
  std::shared_ptr<MergedEventReceiver> subscription;
  if (state && state->events) subscription = std::make_shared<MergedEventReceiver>(subscribe_event_bus(*state->events));
  if (std::optional<std::string> greeting = event_envelope_to_ws_frame(connected_event())) {
    if (!co_await queue_chunk(out, SharedText(std::move(*greeting)))) co_return;
  }
  if (!subscription) co_return;  // no bus: nothing will ever come
  subscription->set_log_lags(false);
  // Two loops instead of one select over both sources: each consumes from one source only,
  // so nothing is taken and then dropped by a lost race; whichever ends first ends both.
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = forward_bus_to_client(std::move(subscription), out) || answer_client(socket, out);
  co_await std::move(both);
}

// ---- streamed answers ----

const std::shared_ptr<rt::mpsc::WeightBudget>& streamed_answers_budget() {
  static const auto budget = std::make_shared<rt::mpsc::WeightBudget>(kStreamedAnswersBudgetBytes);
  return budget;
}

namespace {

// Every open channel that counts against the budget, looked at only once the budget is spent
// (end_idle_holders): weak looks, so a channel that ends leaves nothing behind but its entry,
// which the next registration or look clears.
class BudgetHolders {
 public:
  using Watch = rt::mpsc::Watch<SharedText>;
  static BudgetHolders& instance() {
    static BudgetHolders holders;
    return holders;
  }
  void add(Watch watch) {
    std::lock_guard lk(mutex_);
    // Cleared of ended channels whenever it has doubled since: amortized, never a scan per answer.
    if (watches_.size() >= 2 * kept_ + 64) {
      std::erase_if(watches_, [](const Watch& w) { return w.gone(); });
      kept_ = watches_.size();
    }
    watches_.push_back(std::move(watch));
  }
  std::vector<Watch> all() {
    std::lock_guard lk(mutex_);
    std::erase_if(watches_, [](const Watch& w) { return w.gone(); });
    kept_ = watches_.size();
    return watches_;
  }

 private:
  std::mutex mutex_;
  std::vector<Watch> watches_;
  std::size_t kept_ = 0;
};

}  // namespace

std::pair<rt::mpsc::Sender<SharedText>, rt::mpsc::Receiver<SharedText>> streamed_answer_channel() {
  auto channel = rt::mpsc::weighed_channel<SharedText>(
      kStreamedAnswerBacklogBytes, [](const SharedText& text) { return text.size(); }, streamed_answers_budget(),
      [](const SharedText& text) { return text.shared() ? std::size_t{0} : text.size(); });
  BudgetHolders::instance().add(channel.first.watch());
  return channel;
}

namespace {

// How often, at most, the open answers are looked over for idle holders: every producer waiting
// for the budget asks at each slice of its wait.
constexpr std::chrono::milliseconds kIdleHoldersLookGap{50};

// When the budget has no room for `wanted` more: ends the answers whose clients took nothing for
// kStreamedAnswerIdleHolding while their channels held something (queued for them, or a piece their
// transport is writing), largest first, until it has. An answer whose client was seen taking is
// never ended here; one that holds nothing costs the budget nothing but its share.
// True when it ended some.
bool end_idle_holders(std::size_t wanted) {
  using Clock = std::chrono::steady_clock;
  const auto& budget = streamed_answers_budget();
  const auto has_room = [&] { return budget->used() + wanted <= budget->limit(); };
  if (has_room()) return false;
  static std::atomic<Clock::rep> last_look{0};
  const Clock::time_point now = Clock::now();
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep last = last_look.load(std::memory_order_relaxed);
  if (at - last < std::chrono::duration_cast<Clock::duration>(kIdleHoldersLookGap).count() ||
      !last_look.compare_exchange_strong(last, at, std::memory_order_relaxed))
    return false;
  struct Holder {
    std::size_t held;
    BudgetHolders::Watch watch;
  };
  std::vector<Holder> idle;
  for (BudgetHolders::Watch& watch : BudgetHolders::instance().all()) {
    const auto look = watch.look();
    if (look && look->held > 0 && now - look->idle_from > kStreamedAnswerIdleHolding)
      idle.push_back({look->held, std::move(watch)});
  }
  std::sort(idle.begin(), idle.end(), [](const Holder& a, const Holder& b) { return a.held > b.held; });
  bool ended = false;
  for (const Holder& holder : idle) {
    if (has_room()) break;
    holder.watch.abort();
    ended = true;
    log::info(kLogTarget, "streamed answer ended: the budget of streamed answers is spent and its client takes nothing",
              {{"held", holder.held}, {"used", budget->used()}});
  }
  if (ended) release_freed_memory_soon();  // their queues dropped with them
  return ended;
}

}  // namespace

namespace {

// What open streamed answers' shares hold together: at most half the budget. A share counts
// against the whole budget too, taken even past its limit: an answer opened while others' queues
// hold all of it is admitted and waits for room, as any answer does, while what was queued
// already is never pushed out.
rt::mpsc::WeightBudget& streamed_answer_shares() {
  static rt::mpsc::WeightBudget shares(kStreamedAnswersBudgetBytes / 2);
  return shares;
}

// An open answer's share of the budget, given back when its producer ends.
struct AnswerShare {
  ~AnswerShare() {
    streamed_answers_budget()->give(kStreamedAnswerShareBytes);
    streamed_answer_shares().give(kStreamedAnswerShareBytes);
  }
};

// The share of a new answer; none, nothing taken, when it does not fit.
std::shared_ptr<const void> take_answer_share() {
  if (!streamed_answer_shares().try_take(kStreamedAnswerShareBytes)) return nullptr;
  streamed_answers_budget()->take_anyway(kStreamedAnswerShareBytes);
  return std::make_shared<const AnswerShare>();
}

}  // namespace

std::optional<AdmittedAnswer> admit_streamed_answer() {
  auto share = take_answer_share();
  if (!share) return std::nullopt;
  auto [tx, rx] = streamed_answer_channel();
  return AdmittedAnswer{std::move(tx), std::move(rx), std::move(share)};
}

Task<void> holding_share([[maybe_unused]] std::shared_ptr<const void> share, Task<void> producer) {
  co_await std::move(producer);
}

void log_streamed_answer_refused() {
  log::info(kLogTarget, "streamed answer refused: the budget of streamed answers is spent",
            {{"used", streamed_answers_budget()->used()}});
}

Response refused_streamed_answer(bool connect) {
  log_streamed_answer_refused();
  Response res = connect ? connect_error_from_message(std::string(kStreamedAnswerRefused))
                         : error_json_response(std::string(kStreamedAnswerRefused));
  res.refused_stream = true;
  return res;
}

namespace {

// A text, shared or not, goes as it is. A shared one (an event's frame) costs the budget nothing
// more (its maker counted it), but while the budget is past its limit a client gets one at a time:
// many slow clients then cannot each hold a different stretch of frames, and one with nothing
// queued is never held up by frames that waiting clients, itself included, hold.
// A client that keeps up (seen taking within the last slice, its answer holding no more than one
// not seen taking may) is judged by what its own answer holds, not by what the others hold: it
// queues shared texts whatever the budget, so that it is not slowed to a text at a time behind
// clients that do not read, and then loses envelopes on the bus. A slow one that takes a little now
// and then has fallen further behind than that and gets them one at a time.
std::size_t chunk_size(const SharedText& chunk) { return chunk.size(); }
rt::mpsc::TrySend try_send_chunk(const rt::mpsc::Sender<SharedText>& body, SharedText& chunk, std::size_t queued,
                                 bool keeps_up) {
  if (chunk.shared() && queued > 0 && !keeps_up && !body.budget_has_room(0)) return rt::mpsc::TrySend::full;
  return body.try_send(std::move(chunk));
}

// Room for a piece not made yet, within the client's own bound: "sent" at once (nothing is
// queued); the budget is asked when the piece is queued, as ever.
struct Room {
  std::size_t bytes;
};
std::size_t chunk_size(const Room& room) { return room.bytes; }
template <class T>
rt::mpsc::TrySend try_send_chunk(const rt::mpsc::Sender<T>& body, Room& /*room*/, std::size_t /*queued*/,
                                 bool /*keeps_up*/) {
  return body.is_closed() ? rt::mpsc::TrySend::closed : rt::mpsc::TrySend::sent;
}

template <class T, class C>
Task<bool> queue_chunk_when_room(const rt::mpsc::Sender<T>& body, C chunk) {
  using Clock = std::chrono::steady_clock;
  const std::size_t size = chunk_size(chunk);
  const std::size_t bytes = std::clamp<std::size_t>(size, 1, kStreamedAnswerBacklogBytes);
  std::optional<Clock::time_point> began;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const auto seen = body.progress();
    // A client seen taking within the last slice may fall further behind than one that is not.
    const bool taking = seen.count > 0 && now - seen.at <= kStreamedAnswerStallSlice;
    const std::size_t allowed = taking ? kStreamedAnswerBacklogBytes : kStreamedAnswerQueueBytes;
    // An event larger than that goes alone, once nothing is queued before it and what the
    // transport still writes is within it.
    bool budget_spent = false;
    if (seen.held + bytes <= allowed || (seen.queued == 0 && seen.held <= allowed)) {
      const bool keeps_up = taking && seen.held + bytes <= kStreamedAnswerQueueBytes;
      switch (try_send_chunk(body, chunk, seen.queued, keeps_up)) {
        case rt::mpsc::TrySend::sent:
          co_return true;
        case rt::mpsc::TrySend::closed:
          co_return false;
        case rt::mpsc::TrySend::full:
          budget_spent = true;  // the daemon's budget: others hold it
          break;
      }
      // The room made by ending idle holders goes first to the producer that asked for it.
      if (budget_spent && end_idle_holders(bytes)) continue;
    } else if (body.is_closed()) {
      co_return false;
    }
    if (!began) began = now;
    // How long the client has kept something queued for it untaken; while nothing is queued, how
    // long it has taken nothing of what its transport writes during this wait. A client with
    // nothing queued is not to blame for a budget the others hold: it waits for its share.
    const Clock::time_point waiting_from = seen.queued > 0 ? seen.taking_at : std::max(*began, seen.at);
    // Judged each slice, so a client that takes something within each second is never ended.
    const bool idle = (seen.queued > 0 || !budget_spent) &&
                      now - waiting_from > kStreamedAnswerRoomWait + kStreamedAnswerStallSlice;
    const bool never_took =
        seen.count == 0 && (seen.queued > 0 || !budget_spent) && now - *began >= kStreamedAnswerStallSlice;
    // At its bound by what waits untaken. An event as large as the bound goes alone, at the
    // client's pace, after what is queued and what its transport still writes (a turn's end may
    // carry a reply of tens of megabytes): its wait is judged by `idle` alone, as is the wait
    // behind such an event that the transport still writes.
    const bool at_bound = size < kStreamedAnswerBacklogBytes && seen.queued + bytes > kStreamedAnswerBacklogBytes &&
                          now - *began >= kStreamedAnswerRoomWait;
    if (idle || never_took || at_bound) {
      body.abort();
      release_freed_memory_soon();  // the queue dropped with it
      log::info(kLogTarget, "streamed answer ended: the client does not take what is sent",
                {{"held", seen.held}, {"chunk", size}});
      co_return false;
    }
    auto moved = body.progressed_quietly(seen.count);
    co_await rt::timeout(kStreamedAnswerStallSlice, std::move(moved));
  }
}

}  // namespace

Task<bool> wait_for_room(const rt::mpsc::Sender<SharedText>& body) {
  return queue_chunk_when_room(body, Room{kStreamedAnswerRoomAhead});
}

void end_streamed_answer_for_loss(const rt::mpsc::Sender<SharedText>& body, std::uint64_t missed) {
  body.abort();
  release_freed_memory_soon();  // the queue dropped with it
  log::info(kLogTarget, "streamed answer ended: its reader fell behind and lost events", {{"missed", missed}});
}

Task<bool> queue_chunk(const rt::mpsc::Sender<SharedText>& body, SharedText chunk) {
  return queue_chunk_when_room(body, std::move(chunk));
}

// ---- chat stream ----

std::string sse_event(std::string_view name, std::string_view data) {
  constexpr std::string_view kBreaks = "\r\n";
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ");
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t brk = std::min(name.find_first_of(kBreaks, at), name.size());
    out.append(name.substr(at, brk - at));
    if (brk == name.size()) break;
    out += ' ';
    at = brk + (name.substr(brk, 2) == "\r\n" ? 2 : 1);
  }
  out.append("\ndata: ");
  for (std::size_t at = 0;;) {
    const std::size_t brk = std::min(data.find_first_of(kBreaks, at), data.size());
    out.append(data.substr(at, brk - at));
    if (brk == data.size()) break;
    out.append("\ndata: ");
    at = brk + (data.substr(brk, 2) == "\r\n" ? 2 : 1);
  }
  out.append("\n\n");
  return out;
}

namespace {

// What a chat stream keeps of an envelope: its names and ids and, for its own session's events,
// the SSE frame in place of the payload, written under the receiver's lock instead of after a
// copy of the envelope (a turn's end carries its reply twice over).
DaemonEvent chat_stream_view(const DaemonEvent& e, const std::string& session_id) {
  DaemonEvent kept;
  kept.event = e.event;
  kept.eventType = e.eventType;
  kept.session_id = e.session_id;
  kept.turn_id = e.turn_id;
  if (e.session_id && *e.session_id == session_id) kept.payloadJson = sse_event(e.event, e.payloadJson);
  return kept;
}

// Queues the frame chat_stream_view left in the envelope.
Task<bool> queue_sse_frame(const rt::mpsc::Sender<SharedText>& body, DaemonEvent& viewed) {
  co_return co_await queue_chunk(body, std::move(viewed.payloadJson));
}

}  // namespace

Task<MergedEvent> recv_merged_event(std::shared_ptr<MergedEventReceiver> subscription,
                                    rt::mpsc::Sender<SharedText> body, EnvelopeLook look) {
  auto item = co_await next_or_gone(std::move(subscription), std::move(body),
                                    [&look](MergedEventReceiver& s) { return s.try_recv_looking(look); });
  if (!item) co_return MergedEvent(ReceiverGone{});
  co_return std::visit([](auto& v) { return MergedEvent(std::move(v)); }, *item);
}

namespace {
// How often a reader looks whether another has written the frame it waits for.
constexpr std::chrono::milliseconds kEventFrameLookGap{2};
// Envelopes this large have their frames written on the blocking pool.
constexpr std::size_t kEventFrameWrittenAside = 256 << 10;
}  // namespace

Task<EventFrame> recv_event_frame(std::shared_ptr<MergedEventReceiver> subscription, rt::mpsc::Sender<SharedText> body,
                                  EventFrameKind kind, EventFrameWriter write) {
  for (;;) {
    // The frame another client's reader wrote already, or the envelope as the bus holds it (not
    // a copy: a turn's end is large, and several readers may reach it before its frame is made).
    auto next = co_await next_or_gone(subscription, body, [kind](MergedEventReceiver& s) { return s.try_recv_frame(kind); });
    if (!next) co_return EventFrame(ReceiverGone{});
    if (auto* written = std::get_if<std::shared_ptr<const std::string>>(&*next)) co_return EventFrame(std::move(*written));
    if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&*next)) co_return EventFrame(*lost);
    auto* event = std::get_if<std::shared_ptr<const DaemonEvent>>(&*next);
    if (!event) co_return EventFrame(MergedEventReceiver::Closed{});
    // Another reader may be writing the frame: this one looks again shortly rather than wait on
    // its lock, which would hold a runtime thread for as long as a turn's end takes to write.
    EventFrameTurn turn = take_event_frame_turn(**event, kind);
    while (turn.state == EventFrameTurn::State::being_written) {
      co_await rt::sleep(kEventFrameLookGap);
      if (body.is_closed()) co_return EventFrame(ReceiverGone{});
      turn = take_event_frame_turn(**event, kind);
    }
    if (turn.state == EventFrameTurn::State::written) co_return EventFrame(std::move(turn.text));
    // The turn goes back however this reader leaves: cancelled (its client gone) before its write
    // began, it would otherwise keep every other reader of the frame waiting for good.
    struct TurnHeld {
      const DaemonEvent& envelope;
      EventFrameKind kind;
      ~TurnHeld() { give_back_event_frame_turn(envelope, kind); }
    } held{**event, kind};
    try {
      // Counted once against the budget of streamed answers, however many clients it goes to.
      // A large one is written on the blocking pool, off the runtime threads.
      if ((*event)->payloadJson.size() < kEventFrameWrittenAside)
        co_return EventFrame(write_event_frame_in_turn(**event, kind, write, streamed_answers_budget()));
      auto writing = [envelope = *event, kind, write] {
        return write_event_frame_in_turn(*envelope, kind, write, streamed_answers_budget());
      };
      co_return EventFrame(co_await rt::spawn_blocking(std::move(writing)));
    } catch (const std::exception&) {
      // an envelope that cannot be written is passed over
    }
  }
}

std::optional<std::vector<DaemonEvent>> take_waiting_stream_events(MergedEventReceiver& subscription,
                                                                   const EnvelopeLook& look) {
  std::vector<DaemonEvent> waiting;
  while (std::optional<MergedEventReceiver::Item> item = subscription.try_recv_looking(look)) {
    if (std::holds_alternative<MergedEventReceiver::Closed>(*item)) break;
    if (std::holds_alternative<MergedEventReceiver::Lagged>(*item)) return std::nullopt;
    auto* event = std::get_if<DaemonEvent>(&*item);
    if (event && is_stream_event(event->eventType)) waiting.push_back(std::move(*event));
  }
  return waiting;
}

Task<void> forward_turn_events_to_sse(std::shared_ptr<MergedEventReceiver> subscription, std::string session_id,
                                      std::string turn_id, rt::mpsc::Sender<SharedText> body) {
  nlohmann::ordered_json start;
  start["sessionId"] = session_id;
  start["turnId"] = turn_id;
  std::string first = sse_event("start", start.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!co_await queue_chunk(body, std::move(first))) co_return;
  if (!subscription) co_return;
  const EnvelopeLook view = [session_id](const DaemonEvent& e) { return chat_stream_view(e, session_id); };
  for (;;) {
    MergedEvent next = co_await recv_merged_event(subscription, body, view);
    auto* event = std::get_if<DaemonEvent>(&next);
    if (!event) {
      // The subscription holds this session's events alone: whatever it lost was the client's.
      if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&next)) end_streamed_answer_for_loss(body, lost->missed);
      co_return;  // closed, or the client is gone
    }
    // By session, not by turn: another turn of the session started meanwhile shows too.
    if (!event->session_id || *event->session_id != session_id) continue;
    // But only the end of this stream's own turn ends it. A session runs one turn at a time, so
    // another turn's end is that of an earlier one (its last events can still be on their way
    // when this turn starts) or of one ahead of it, and this turn's events are still to come.
    if (is_terminal_event(event->event) && (!event->turn_id || *event->turn_id == turn_id)) {
      std::optional<std::vector<DaemonEvent>> waiting = take_waiting_stream_events(*subscription, view);
      if (!waiting) {
        end_streamed_answer_for_loss(body, 0);
        co_return;
      }
      for (DaemonEvent& late : *waiting) {
        if (!late.session_id || *late.session_id != session_id) continue;
        if (!co_await queue_sse_frame(body, late)) co_return;
      }
      co_await queue_sse_frame(body, *event);
      co_return;
    }
    if (!co_await queue_sse_frame(body, *event)) co_return;
  }
}

Task<Response> chat_stream_sse_handler(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query))
    co_return connect_error_response(401, "unauthenticated", kTokenRefusedMessage);
  const auto session_id = first_param(query, {"sessionId", "session_id"});
  const auto content = first_param(query, {"content", "userPrompt", "user_prompt", "prompt", "message"});
  auto provider = first_param(query, {"provider", "providerName", "provider_name"});
  auto model = first_param(query, {"model", "modelId", "model_id"});
  auto space_id = first_param(query, {"spaceId"});

  if (!session_id || !content)
    co_return json_response_with_status(400, nlohmann::json{{"error", "sessionId and content are required"}});
  // Its share of the budget before the turn starts: a refused stream has done nothing.
  auto admitted = admit_streamed_answer();
  if (!admitted) co_return refused_streamed_answer(false);
  // Subscribed before the turn starts, so that none of its events is missed; to this session's
  // alone, so that no other session's events can push one of them out.
  std::shared_ptr<MergedEventReceiver> subscription;
  if (state && state->events) subscription = std::make_shared<MergedEventReceiver>(state->events->subscribe_session(*session_id));

  std::string turn_id;
  std::optional<std::string> failure;
  try {
    if (!state || !state->chat) throw Error(std::string(kChatRuntimeDown));
    chat::ChatTurnStart start{*session_id, *content, std::move(provider), std::move(model), std::move(space_id)};
    turn_id = co_await state->chat->start_chat_turn(std::move(start));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error_json_response(*failure);

  rt::spawn(holding_share(std::move(admitted->share), forward_turn_events_to_sse(std::move(subscription), *session_id,
                                                                                std::move(turn_id),
                                                                                std::move(admitted->tx))));
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.headers.set("connection", "keep-alive");
  res.stream.emplace(std::move(admitted->rx));
  co_return res;
}

}  // namespace vq::http
