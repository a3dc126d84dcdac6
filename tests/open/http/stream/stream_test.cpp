// The event-stream handlers without sockets: the chat stream's reply and body, and the
// WebSocket session over an in-memory socket.
#include "open/http/stream/stream.hpp"
#include "open/http/stream/connect_stream.hpp"

#include "biz/chat/chat_runtime.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/service_calls.hpp"
#include "support/fake_chat_runtime.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::FakeChat;

DaemonEvent event(std::string_view name, nlohmann::json payload) { return new_daemon_event(name, payload); }

// What all streamed answers may hold together, as promised.
constexpr std::size_t kPromisedBudgetBytes = std::size_t{128} << 20;

class StreamHandlers : public ::testing::Test {
 protected:
  StreamHandlers() {
    state_->events = EventBus::create();
    state_->chat = chat_;
  }

  Response chat_stream(std::string query) {
    Request req;
    req.method = "GET";
    req.target = "/api/rpc/session/chat/stream" + query;
    return rt_->block_on(chat_stream_sse_handler(state_, std::move(req)));
  }

  // The body's chunks until it ends (or nothing came for a while); `aborted`, when given, tells
  // whether it ended as a failure.
  std::vector<std::string> drain(Response& res, bool* aborted = nullptr) {
    auto read = [](rt::mpsc::Receiver<SharedText> rx, bool* aborted) -> rt::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      for (;;) {
        std::optional<std::optional<SharedText>> next = co_await rt::timeout(10s, rx.recv());
        if (!next || !*next) break;
        out.emplace_back((*next)->view());
      }
      if (aborted) *aborted = rx.aborted();
      co_return out;
    };
    return rt_->block_on(read(std::move(*res.stream), aborted));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<FakeChat> chat_ = std::make_shared<FakeChat>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(StreamHandlers, ChatStreamStartsWithTheStartEventAndEndsAfterATerminalEvent) {
  for (const char* terminal :
       {"turn_completed", "chat_stream_done", "chat_stream_stopped", "chat_stream_error", "turn_failed"}) {
    Response res = chat_stream("?sessionId=ses-1&content=hello&model=m1");
    ASSERT_EQ(res.status, 200u);
    ASSERT_TRUE(res.stream.has_value());
    EXPECT_EQ(res.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(res.headers.get("cache-control"), "no-cache");
    EXPECT_EQ(res.headers.get("connection"), "keep-alive");

    // Published after the handler answered: the stream was subscribed before the turn began.
    const EventBus& bus = *state_->events;
    bus.publish(event("turn_started", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
    bus.publish(event("turn_started", {{"sessionId", "ses-2"}, {"turnId", "turn-9"}}));  // other session
    bus.publish(event("tool_started", {{"sessionId", "ses-1"}, {"turnId", "turn-2"}}));  // other turn: kept
    bus.publish(event("task.updated", {{"taskId", "t"}}));                               // no session
    // The end of an earlier turn, published late: shown, but this turn is still to come.
    bus.publish(event(terminal, {{"sessionId", "ses-1"}, {"turnId", "turn-0"}}));
    bus.publish(event(terminal, {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
    bus.publish(event("tool_started", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));  // after the end

    EXPECT_THAT(
        drain(res),
        ElementsAre("event: start\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n",
                    "event: turn_started\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n",
                    "event: tool_started\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-2\"}\n\n",
                    std::string("event: ") + terminal + "\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-0\"}\n\n",
                    std::string("event: ") + terminal + "\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n"))
        << terminal;
  }
  ASSERT_EQ(chat_->start_count(), 5u);
  EXPECT_EQ(chat_->starts[0].session_id, "ses-1");
  EXPECT_EQ(chat_->starts[0].content, "hello");
  EXPECT_EQ(chat_->starts[0].model, "m1");
  EXPECT_FALSE(chat_->starts[0].provider.has_value());
}

// The control channel is read first: a turn's last delta can still wait on the stream channel
// when its terminal event arrives, and must reach the client before the end.
TEST_F(StreamHandlers, ChatStreamSendsDeltasStillWaitingWhenTheTurnEnds) {
  const EventBus& bus = *state_->events;
  auto subscription = std::make_shared<MergedEventReceiver>(bus.subscribe());
  bus.publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", "Hel"}}));
  bus.publish(event("text_delta", {{"sessionId", "ses-2"}, {"delta", "x"}}));  // other session
  bus.publish(event("turn_completed", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
  auto [tx, rx] = rt::mpsc::channel<SharedText>(16);
  rt_->block_on(forward_turn_events_to_sse(subscription, "ses-1", "turn-1", std::move(tx)));
  std::vector<std::string> chunks;
  while (auto chunk = rx.try_recv()) chunks.emplace_back(chunk->view());
  EXPECT_THAT(chunks, ElementsAre("event: start\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n",
                                  "event: text_delta\ndata: {\"delta\":\"Hel\",\"sessionId\":\"ses-1\"}\n\n",
                                  "event: turn_completed\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n"));
}

// A body nobody takes holds its forwarder back from the bus for a moment at most: the
// events of the session are queued up to the answer's byte bound, and once nothing is taken
// past it for that long the answer is aborted (the transport closes or resets it) and the
// forwarder lets go of the bus, while events keep being published. A client that is only behind
// for a moment loses nothing.
TEST_F(StreamHandlers, ChatStreamThatIsNotTakenIsAbortedPastItsQueueBound) {
  Response res = chat_stream("?sessionId=ses-1&content=c");
  ASSERT_TRUE(res.stream.has_value());
  const EventBus& bus = *state_->events;
  const std::string delta(64 * 1024, 'x');
  const std::size_t enough = kStreamedAnswerQueueBytes / delta.size() + 2;
  for (std::size_t i = 0; i < enough; ++i) bus.publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", delta}}));
  auto wait_gone = [](std::shared_ptr<EventBus> bus) -> rt::Task<bool> {
    for (int i = 0; i < 1000 && bus->stream_receiver_count() != 0; ++i) co_await rt::sleep(10ms);
    co_return bus->stream_receiver_count() == 0;
  };
  EXPECT_TRUE(rt_->block_on(wait_gone(state_->events)));
  EXPECT_TRUE(res.stream->aborted());
  EXPECT_FALSE(res.stream->try_recv().has_value());  // what was queued is dropped with it

  // Below the bound nothing is lost and the stream ends as usual.
  Response kept = chat_stream("?sessionId=ses-2&content=c");
  for (int i = 0; i < 8; ++i) bus.publish(event("text_delta", {{"sessionId", "ses-2"}, {"delta", delta}}));
  bus.publish(event("turn_completed", {{"sessionId", "ses-2"}}));
  const std::vector<std::string> chunks = drain(kept);
  EXPECT_EQ(chunks.size(), 10u);  // the start, every delta and the end

  // Past the bound, a client that starts taking within a slice of the wait gets every event.
  // The events are made first, so that publishing them takes no part of the slice however busy
  // the machine is.
  std::vector<DaemonEvent> burst;
  for (std::size_t i = 0; i < 2 * enough; ++i) burst.push_back(event("text_delta", {{"sessionId", "ses-3"}, {"delta", delta}}));
  burst.push_back(event("turn_completed", {{"sessionId", "ses-3"}}));
  Response behind = chat_stream("?sessionId=ses-3&content=c");
  for (DaemonEvent& e : burst) bus.publish(std::move(e));
  std::this_thread::sleep_for(kStreamedAnswerStallSlice / 5);
  EXPECT_EQ(drain(behind).size(), 2 * enough + 2);  // the start, every delta and the end
}

// A client is judged by its progress, not by the room it leaves: one that takes a piece now and
// then, far slower than the events come, is never ended, and an event larger than the whole
// queue waits for it and goes at its pace. What the answer holds counts against the daemon's
// budget of streamed answers until it is taken.
TEST_F(StreamHandlers, ChatStreamClientThatKeepsTakingIsNeverEndedHoweverFarBehind) {
  Response res = chat_stream("?sessionId=ses-1&content=c");
  ASSERT_TRUE(res.stream.has_value());
  ASSERT_TRUE(rt_->block_on(res.stream->recv()).has_value());  // the start, as a transport takes it
  std::size_t taken = 1;
  const std::size_t held_before = streamed_answers_budget()->used();
  const EventBus& bus = *state_->events;
  const std::string delta(64 * 1024, 'x');
  const std::size_t deltas = kStreamedAnswerQueueBytes / delta.size() + 8;
  for (std::size_t i = 0; i < deltas; ++i) bus.publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", delta}}));
  bus.publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", std::string(2 * kStreamedAnswerQueueBytes, 'y')}}));
  bus.publish(event("turn_completed", {{"sessionId", "ses-1"}}));
  // The queue fills (a busy machine may take longer than a slice to fill it).
  for (int i = 0; i < 400 && streamed_answers_budget()->used() < held_before + kStreamedAnswerQueueBytes / 2; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(streamed_answers_budget()->used(), held_before + kStreamedAnswerQueueBytes / 2);
  // A piece every 400 ms for six seconds: the queue fills, and the large event waits well past
  // a second for a queue of its size.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(res.stream->try_recv().has_value()) << i;
    ++taken;
  }
  ASSERT_FALSE(res.stream->aborted());
  taken += drain(res).size();  // an aborted answer would end short
  EXPECT_EQ(taken, deltas + 3);  // the start, every delta, the large one and the end
  res.stream.reset();
  EXPECT_LE(streamed_answers_budget()->used(), held_before);
}

// A reader held back through no fault of its own (others hold the whole budget of streamed
// answers) keeps its own turn's end while other sessions' large turns end meanwhile: what it
// subscribed to is bounded by its own session's events alone. Once the budget has room again it
// gets every event of its turn and the end.
TEST_F(StreamHandlers, ChatStreamHeldBackByOthersKeepsItsOwnEndWhateverOtherSessionsPublish) {
  Response res = chat_stream("?sessionId=ses-1&content=c");
  ASSERT_TRUE(res.stream.has_value());
  ASSERT_TRUE(rt_->block_on(res.stream->recv()).has_value());  // the start, as a transport takes it
  // and writes out: a start still held while the budget is spent would count as a client that
  // takes nothing, however long publishing the others' turns takes on a busy machine.
  res.stream->release_taken();
  const auto& budget = streamed_answers_budget();
  budget->take_anyway(budget->limit());  // others hold all of it
  const EventBus& bus = *state_->events;
  bus.publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", "mine"}}));
  bus.publish(event("turn_completed", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
  const std::string reply(8 << 20, 'r');
  for (int s = 2; s < 6; ++s) {
    const std::string session = "ses-" + std::to_string(s);
    bus.publish(event("turn_completed", {{"sessionId", session}, {"turnId", "t"}, {"reply", reply}}));
    bus.publish(event("chat_stream_done", {{"sessionId", session}, {"content", reply}}));
  }
  budget->give(budget->limit());
  bool aborted = true;
  const std::vector<std::string> rest = drain(res, &aborted);
  EXPECT_FALSE(aborted);
  EXPECT_THAT(rest, ElementsAre("event: text_delta\ndata: {\"delta\":\"mine\",\"sessionId\":\"ses-1\"}\n\n",
                                "event: turn_completed\ndata: {\"sessionId\":\"ses-1\",\"turnId\":\"turn-1\"}\n\n"));
}

// A stream whose subscription lost events of its own (its reader fell behind) ends as a failure
// its client can tell, never as if complete: its answer is aborted, and no end frame is sent.
TEST_F(StreamHandlers, StreamsThatLostEventsOfTheirOwnEndAsFailures) {
  using Producer = std::function<rt::Task<void>(std::shared_ptr<MergedEventReceiver>, rt::mpsc::Sender<SharedText>)>;
  const std::pair<const char*, Producer> producers[] = {
      {"chat stream", [](auto events, auto body) { return forward_turn_events_to_sse(events, "ses-1", "turn-1", body); }},
      {"Connect chat stream", [](auto events, auto body) { return connect_stream_chat("turn-1", "ses-1", events, body); }},
      {"Connect event stream", [](auto events, auto body) { return connect_stream_events(std::nullopt, events, body); }},
  };
  for (const auto& [name, produce] : producers) {
    std::shared_ptr<MergedEventReceiver> events;
    {
      // A bus of four envelopes per reader, which this reader falls behind by five, then closes.
      auto [control, first] = rt::broadcast::channel<DaemonEvent>(4);
      events = std::make_shared<MergedEventReceiver>(std::move(first), std::nullopt, std::make_shared<EventLagStats>());
      for (int i = 0; i < 8; ++i) control.send(event("tool_started", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
      control.send(event("turn_completed", {{"sessionId", "ses-1"}, {"turnId", "turn-1"}}));
    }
    auto [tx, rx] = streamed_answer_channel();
    rt_->block_on(produce(events, std::move(tx)));
    EXPECT_TRUE(rx.aborted()) << name;
  }
}

// A client that has taken all it was sent is not judged idle while nothing waits for it: an
// event larger than the queue that comes after a pause goes alone, whole.
TEST_F(StreamHandlers, ChatStreamEventLargerThanTheQueueGoesToAClientThatIsCaughtUp) {
  Response res = chat_stream("?sessionId=ses-1&content=c");
  ASSERT_TRUE(res.stream.has_value());
  ASSERT_TRUE(rt_->block_on(res.stream->recv()).has_value());  // the start
  std::this_thread::sleep_for(2 * kStreamedAnswerRoomWait);
  const std::string large(3 * kStreamedAnswerQueueBytes, 'y');
  state_->events->publish(event("text_delta", {{"sessionId", "ses-1"}, {"delta", large}}));
  state_->events->publish(event("turn_completed", {{"sessionId", "ses-1"}}));
  const std::vector<std::string> rest = drain(res);
  ASSERT_EQ(rest.size(), 2u);  // an aborted answer would end short
  EXPECT_NE(rest[0].find(large), std::string::npos);
}

TEST_F(StreamHandlers, ChatStreamWithoutSessionOrContentStartsNoTurn) {
  for (const char* query : {"?sessionId=ses-1", "?content=hi", ""}) {
    Response res = chat_stream(query);
    EXPECT_EQ(res.status, 400u) << query;
    EXPECT_EQ(res.body, R"({"error":"sessionId and content are required"})") << query;
    EXPECT_FALSE(res.stream.has_value());
  }
  EXPECT_EQ(chat_->start_count(), 0u);
  // The subscription of a refused request is gone with it.
  EXPECT_EQ(state_->events->control_receiver_count(), 0u);
}

TEST_F(StreamHandlers, ChatStreamReadsTheContentUnderItsOtherNames) {
  struct Case {
    std::string query;
    std::string content;
  };
  for (const Case& c : {Case{"?session_id=s&userPrompt=up", "up"}, Case{"?sessionId=s&user_prompt=u2", "u2"},
                        Case{"?sessionId=s&prompt=p&message=m", "p"}, Case{"?sessionId=s&message=", ""},
                        Case{"?sessionId=s&content=c&userPrompt=up", "c"}}) {
    Response res = chat_stream(c.query);
    EXPECT_EQ(res.status, 200u) << c.query;
    ASSERT_FALSE(chat_->starts.empty());
    EXPECT_EQ(chat_->starts.back().content, c.content) << c.query;
  }
  EXPECT_EQ(chat_->start_count(), 5u);
}

TEST_F(StreamHandlers, ChatStreamTurnStartFailureIsARestError) {
  chat_->start_failure = "[CONFLICT] session already has an active turn";
  Response conflict = chat_stream("?sessionId=s&content=c&providerName=p&modelId=m&spaceId=sp");
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_THAT(conflict.body, HasSubstr(R"("error":"conflict")"));
  EXPECT_THAT(conflict.body, HasSubstr("session already has an active turn"));
  EXPECT_EQ(chat_->starts.back().provider, "p");
  EXPECT_EQ(chat_->starts.back().space_id, "sp");

  state_->chat = nullptr;
  Response down = chat_stream("?sessionId=s&content=c");
  EXPECT_EQ(down.status, 503u);
  EXPECT_THAT(down.body, HasSubstr("[UNAVAILABLE] chat runtime is not running"));
}

TEST_F(StreamHandlers, ChatStreamEndsWhenTheBodyIsDropped) {
  Response res = chat_stream("?sessionId=ses-1&content=c");
  // The forwarder holds one subscription; dropping the body must end it.
  ASSERT_EQ(state_->events->control_receiver_count(), 1u);
  res.stream.reset();
  auto wait_gone = [](std::shared_ptr<EventBus> bus) -> rt::Task<bool> {
    for (int i = 0; i < 1000 && bus->control_receiver_count() != 0; ++i) co_await rt::sleep(10ms);
    co_return bus->control_receiver_count() == 0;
  };
  EXPECT_TRUE(rt_->block_on(wait_gone(state_->events)));
}

// ---- WebSocket session over an in-memory socket ----

class MemorySocket : public WebSocket {
 public:
  MemorySocket() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<WsMessage>();
    in_tx = std::move(tx);
    in_rx = std::move(rx);
  }
  rt::Task<std::optional<WsMessage>> read() override { return in_rx.recv(); }
  void send_stream(rt::mpsc::Receiver<SharedText> messages) override {
    std::lock_guard lock(mu);
    sent = std::move(messages);
  }
  void refuse_stream() override {
    std::lock_guard lock(mu);
    refused = true;
  }
  // What the session sends, once it has handed it over.
  rt::mpsc::Receiver<SharedText>& stream() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (sent) return *sent;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  rt::mpsc::UnboundedSender<WsMessage> in_tx;
  rt::mpsc::Receiver<WsMessage> in_rx;
  std::mutex mu;
  std::optional<rt::mpsc::Receiver<SharedText>> sent;
  bool refused = false;
};

// The event WebSocket session over `socket`, started on `rt`.
rt::JoinHandle<void> start_ws_session(rt::Runtime& rt, std::shared_ptr<AppState> state,
                                      std::shared_ptr<MemorySocket> socket) {
  return rt.block_on(
      [](std::shared_ptr<AppState> st, std::shared_ptr<MemorySocket> s) -> rt::Task<rt::JoinHandle<void>> {
        co_return rt::spawn(event_stream_ws_session(st, s));
      }(std::move(state), std::move(socket)));
}

TEST_F(StreamHandlers, WsSessionGreetsForwardsEveryEventAndAnswersPings) {
  auto socket = std::make_shared<MemorySocket>();
  auto session = start_ws_session(*rt_, state_, socket);
  auto next = [&]() -> std::optional<std::string> {
    auto r = rt_->block_on(rt::timeout(10s, socket->stream().recv()));
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->view());
  };
  const auto greeting = nlohmann::json::parse(next().value());
  EXPECT_EQ(greeting["event"], "connected");
  EXPECT_EQ(greeting["payloadJson"], R"({"message":"ready"})");

  // Subscribed once the greeting is out: wait for it, then publish.
  while (state_->events->control_receiver_count() == 0) std::this_thread::sleep_for(1ms);
  state_->events->publish(event("task.updated", {{"taskId", "t1"}}));
  const auto frame = nlohmann::json::parse(next().value());
  EXPECT_EQ(frame["event"], "task.updated");
  EXPECT_EQ(frame["type"], "CUSTOM");
  EXPECT_FALSE(frame.contains("origin"));

  for (const char* text :
       {"PING", "hello", " ping ", R"({"type":"ping"})", R"(x{"event":"ping"})", R"({"type": "ping"})"})
    socket->in_tx.send(WsMessage{false, text});
  socket->in_tx.send(WsMessage{true, "ping"});  // binary: ignored
  socket->in_tx.send(WsMessage{false, "ping"});
  // Only " ping ", the two exact members and the last "ping" get an answer.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(), std::string(kWsPongText)) << i;

  socket->in_tx = {};  // the client goes
  rt_->block_on(session.join());
  EXPECT_EQ(state_->events->control_receiver_count(), 0u);
  // Its messages end as a completed answer (the transport closes normally), not an aborted one.
  EXPECT_FALSE(rt_->block_on(rt::timeout(100ms, socket->stream().recv()))
                   .value_or(std::optional<SharedText>(std::string("open")))
                   .has_value());
  EXPECT_FALSE(socket->stream().aborted());
}

// The event WebSocket is a streamed answer like the others: a client that takes nothing while
// events keep coming has its messages aborted (the transport closes with 1008) and the session
// lets go of the bus.
TEST_F(StreamHandlers, WsSessionWhoseClientTakesNothingIsEndedPastItsQueueBound) {
  auto socket = std::make_shared<MemorySocket>();
  auto session = start_ws_session(*rt_, state_, socket);
  const std::size_t held_before = streamed_answers_budget()->used();
  rt::mpsc::Receiver<SharedText>& messages = socket->stream();
  while (state_->events->control_receiver_count() == 0) std::this_thread::sleep_for(1ms);
  const std::string big(64 * 1024, 'x');
  for (std::size_t i = 0; i < kStreamedAnswerQueueBytes / big.size() + 4; ++i)
    state_->events->publish(event("task.updated", {{"taskId", "t"}, {"note", big}}));
  rt_->block_on(rt::timeout(10s, session.join()));
  EXPECT_TRUE(messages.aborted());
  EXPECT_EQ(state_->events->control_receiver_count(), 0u);
  EXPECT_FALSE(messages.try_recv().has_value());  // what was queued is dropped, and given back
  EXPECT_LE(streamed_answers_budget()->used(), held_before);
}

// A socket whose client side stays open until the client goes, whatever the session asks: as a
// connection whose reader waits on a peer that neither reads nor closes.
class HeldOpenSocket : public MemorySocket {
 public:
  rt::Task<std::optional<WsMessage>> read() override {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    co_return co_await in_rx.recv();
  }
};

// Once the answer of an event WebSocket whose client takes nothing is ended, the bus lets go of
// its reader (and of every envelope it held for it) at once, while the client's side of the
// session is still open, not only when its connection finally closes.
TEST_F(StreamHandlers, WsSessionEndedForTakingNothingLetsGoOfTheBusBeforeItsConnectionCloses) {
  auto socket = std::make_shared<HeldOpenSocket>();
  auto session = start_ws_session(*rt_, state_, socket);
  rt::mpsc::Receiver<SharedText>& messages = socket->stream();
  const auto& bus = state_->events;
  while (bus->control_receiver_count() == 0) std::this_thread::sleep_for(1ms);
  const std::string big(64 * 1024, 'x');
  for (std::size_t i = 0; i < kStreamedAnswerQueueBytes / big.size() + 4; ++i)
    bus->publish(event("task.updated", {{"taskId", "t"}, {"note", big}}));
  const auto let_go = [&] {
    return messages.aborted() && bus->control_receiver_count() == 0 && bus->stream_receiver_count() == 0;
  };
  for (int i = 0; i < 1000 && !let_go(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(messages.aborted());
  EXPECT_EQ(bus->control_receiver_count(), 0u);
  EXPECT_EQ(bus->stream_receiver_count(), 0u);
  EXPECT_EQ(bus->control_sender().held_weight(), 0u);  // the envelopes it had not read went with it

  socket->in_tx = {};  // the client goes: the session ends
  rt_->block_on(rt::timeout(10s, session.join()));
}

// Every client of an event gets the one frame written for it, counted once against the budget of
// streamed answers: many clients behind on a large event do not each hold a copy.
TEST_F(StreamHandlers, WsSessionsShareOneFrameOfEachEvent) {
  constexpr int kClients = 16;
  std::vector<std::shared_ptr<MemorySocket>> sockets;
  std::vector<rt::JoinHandle<void>> sessions;
  for (int i = 0; i < kClients; ++i) {
    sockets.push_back(std::make_shared<MemorySocket>());
    sessions.push_back(start_ws_session(*rt_, state_, sockets.back()));
  }
  for (auto& socket : sockets) ASSERT_TRUE(rt_->block_on(rt::timeout(10s, socket->stream().recv())));  // greeting
  while (state_->events->control_receiver_count() < kClients) std::this_thread::sleep_for(1ms);
  const std::size_t used_before = streamed_answers_budget()->used();
  const std::string big(1 << 20, 'x');
  state_->events->publish(event("task.updated", {{"taskId", "t"}, {"note", big}}));
  std::vector<SharedText> got;
  for (auto& socket : sockets) {
    auto r = rt_->block_on(rt::timeout(10s, socket->stream().recv()));
    ASSERT_TRUE(r && *r);
    got.push_back(std::move(**r));
  }
  for (const SharedText& text : got) {
    ASSERT_TRUE(text.shared());
    EXPECT_EQ(text.shared(), got.front().shared());
  }
  const std::size_t frame = got.front().size();
  EXPECT_GT(frame, big.size());
  EXPECT_GE(streamed_answers_budget()->used(), frame);  // the greetings taken before it are given back
  EXPECT_LT(streamed_answers_budget()->used(), used_before + 2 * frame);
  for (auto& socket : sockets) socket->in_tx = {};
  for (auto& session : sessions) rt_->block_on(session.join());
  got.clear();
  EXPECT_LE(streamed_answers_budget()->used(), used_before);  // given back with the last holder
}

// The same for the Connect event stream: every client of an event gets the one Connect frame
// written for it, counted once against the budget, and a WebSocket client of the same event
// gets its own wire format's frame, never theirs.
TEST_F(StreamHandlers, ConnectEventStreamsShareOneFrameOfEachEvent) {
  constexpr int kClients = 16;
  auto socket = std::make_shared<MemorySocket>();
  auto session = start_ws_session(*rt_, state_, socket);
  ASSERT_TRUE(rt_->block_on(rt::timeout(10s, socket->stream().recv())));  // greeting
  std::vector<Response> streams;
  for (int i = 0; i < kClients; ++i) {
    ConnectRequest req;
    req.request = nlohmann::json::object();
    req.state = state_;
    streams.push_back(start_connect_event_stream(req));
    ASSERT_TRUE(streams.back().stream.has_value());
    ASSERT_TRUE(rt_->block_on(rt::timeout(10s, streams.back().stream->recv())));  // greeting
  }
  while (state_->events->control_receiver_count() < kClients + 1) std::this_thread::sleep_for(1ms);
  const std::size_t used_before = streamed_answers_budget()->used();
  const DaemonEvent sent = event("task.updated", {{"taskId", "t"}, {"note", std::string(1 << 20, 'x')}});
  state_->events->publish(sent);
  const std::string wire = encode_connect_envelope(kConnectMessageFlag, compact_json_text(agui_frame(sent)));
  std::vector<SharedText> got;
  for (Response& res : streams) {
    auto r = rt_->block_on(rt::timeout(10s, res.stream->recv()));
    ASSERT_TRUE(r && *r);
    got.push_back(std::move(**r));
  }
  for (const SharedText& text : got) {
    ASSERT_TRUE(text.shared());
    EXPECT_EQ(text.shared(), got.front().shared());
    EXPECT_EQ(text.view(), wire);
  }
  auto ws = rt_->block_on(rt::timeout(10s, socket->stream().recv()));
  ASSERT_TRUE(ws && *ws);
  EXPECT_NE((*ws)->shared(), got.front().shared());
  EXPECT_EQ((*ws)->view(), event_frame_text(sent));
  // Both frames counted once each (the greetings taken before them are given back).
  const std::size_t frames = wire.size() + (*ws)->size();
  EXPECT_GE(streamed_answers_budget()->used() + (64 << 10), used_before + frames);
  EXPECT_LT(streamed_answers_budget()->used(), used_before + frames + wire.size() / 2);
  socket->in_tx = {};
  rt_->block_on(session.join());
}

// What all streamed answers hold together stays within the 128 MiB promised (written here rather
// than taken from the code, so a changed budget fails): with the rest of it held by others, an
// answer queues what fits and nothing past it, and queues again once the rest is given back.
TEST_F(StreamHandlers, AllStreamedAnswersTogetherHoldAtMost128MiB) {
  rt::mpsc::WeightBudget& budget = *streamed_answers_budget();
  ASSERT_LT(budget.used(), kPromisedBudgetBytes - 4);
  const std::size_t others = kPromisedBudgetBytes - 4 - budget.used();
  budget.take_anyway(others);
  auto [tx, rx] = streamed_answer_channel();
  EXPECT_EQ(tx.try_send(std::string("abcde")), rt::mpsc::TrySend::full);
  EXPECT_EQ(tx.try_send(std::string("abcd")), rt::mpsc::TrySend::sent);
  EXPECT_EQ(tx.try_send(std::string("e")), rt::mpsc::TrySend::full);
  budget.give(others);
  EXPECT_EQ(tx.try_send(std::string("e")), rt::mpsc::TrySend::sent);
}

// When the budget is spent, the answers whose clients take nothing pay, never the one that asks:
// those that held something untaken past kStreamedAnswerIdleHolding are ended, the largest first,
// only until there is room for what waits.
TEST_F(StreamHandlers, SpentBudgetEndsTheLargestIdleHoldersFirstUntilThereIsRoom) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  rt::mpsc::WeightBudget& budget = *streamed_answers_budget();
  ASSERT_LT(budget.used(), kPromisedBudgetBytes - 6 * kMiB);
  const std::size_t others = kPromisedBudgetBytes - 6 * kMiB - budget.used();
  budget.take_anyway(others);
  auto [small_tx, small_rx] = streamed_answer_channel();
  auto [large_tx, large_rx] = streamed_answer_channel();
  auto [tx, rx] = streamed_answer_channel();
  ASSERT_EQ(small_tx.try_send(std::string(2 * kMiB, 's')), rt::mpsc::TrySend::sent);
  ASSERT_EQ(large_tx.try_send(std::string(3 * kMiB, 'l')), rt::mpsc::TrySend::sent);
  std::this_thread::sleep_for(kStreamedAnswerIdleHolding + 100ms);  // neither client took anything since
  // 1 MiB of room is left: the larger idle holder alone is ended to make room for 2 MiB.
  EXPECT_TRUE(rt_->block_on(rt::timeout(10s, queue_chunk(tx, std::string(2 * kMiB, 'x')))).value_or(false));
  EXPECT_TRUE(large_rx.aborted());
  EXPECT_FALSE(small_rx.aborted());
  EXPECT_FALSE(rx.aborted());
  budget.give(others);
}

// Frames held past the budget's limit (a waiting forwarder holds its frame) never starve a client
// that takes what it is sent: it gets them one at a time.
TEST_F(StreamHandlers, WsClientThatTakesGetsEveryFrameWhileTheBudgetIsPastItsLimit) {
  auto socket = std::make_shared<MemorySocket>();
  auto session = start_ws_session(*rt_, state_, socket);
  ASSERT_TRUE(rt_->block_on(rt::timeout(10s, socket->stream().recv())));  // greeting
  while (state_->events->control_receiver_count() == 0) std::this_thread::sleep_for(1ms);
  streamed_answers_budget()->take_anyway(kPromisedBudgetBytes);
  for (int i = 0; i < 5; ++i) state_->events->publish(event("task.updated", {{"taskId", std::to_string(i)}}));
  for (int i = 0; i < 5; ++i) {
    auto r = rt_->block_on(rt::timeout(10s, socket->stream().recv()));
    ASSERT_TRUE(r && *r) << i;
    EXPECT_EQ(nlohmann::json::parse((*r)->view())["payloadJson"], nlohmann::json({{"taskId", std::to_string(i)}}).dump());
  }
  EXPECT_FALSE(socket->stream().aborted());
  streamed_answers_budget()->give(kPromisedBudgetBytes);
  socket->in_tx = {};
  rt_->block_on(session.join());
}

TEST_F(StreamHandlers, WsFrameMembersInOrder) {
  DaemonEvent e = event("turn_started", {{"sessionId", "s"}});
  e.origin = "plugin";
  const std::string frame = event_envelope_to_ws_frame(e).value();
  const std::vector<std::string> order{
      "\"type\"", "\"eventType\"", "\"event\"", "\"payloadJson\"", "\"timestampUnixMs\"", "\"seq\"", "\"origin\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    const std::size_t found = frame.find(key + ":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << frame;
    at = found;
  }
  EXPECT_THAT(frame, HasSubstr(R"("payloadJson":"{\"sessionId\":\"s\"}")"));
  EXPECT_THAT(frame, HasSubstr(R"("type":"RUN_STARTED")"));
}

// Neither an event's name nor its data can start a field or an event of its own in the chat
// stream: line breaks in the name become blanks, and data is written one "data:" line per line,
// which a reader joins back with LF.
TEST(SseEvent, LineBreaksNeverStartAFieldOrAnEvent) {
  const struct {
    const char* what;
    std::string name, data, framed;
  } cases[] = {
      {"plain", "text_delta", R"({"a":1})", "event: text_delta\ndata: {\"a\":1}\n\n"},
      {"empty data", "ping", "", "event: ping\ndata: \n\n"},
      {"LF in the data", "x", "{\n\"a\": 1\n}", "event: x\ndata: {\ndata: \"a\": 1\ndata: }\n\n"},
      {"CR LF and CR in the data", "x", "a\r\nb\rc", "event: x\ndata: a\ndata: b\ndata: c\n\n"},
      {"a blank line in the data", "x", "a\n\nevent: forged", "event: x\ndata: a\ndata: \ndata: event: forged\n\n"},
      {"a trailing LF in the data", "x", "a\n", "event: x\ndata: a\ndata: \n\n"},
      {"LF in the name", "x\ndata: forged", "1", "event: x data: forged\ndata: 1\n\n"},
      {"CR LF and CR in the name", "a\r\n\r\nb\rc", "1", "event: a  b c\ndata: 1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_event(c.name, c.data), c.framed) << c.what;
}

// A text frame must be UTF-8 or the client closes the channel: bytes of an envelope's texts
// that are not (an event name from outside) go out as U+FFFD, and the frame stays valid JSON.
TEST_F(StreamHandlers, WsFrameIsUtf8WhateverTheEnvelopeHolds) {
  DaemonEvent e = event("turn_started", {{"sessionId", "s"}});
  e.event = "bad\xff\xfe";
  e.eventType = "half\xe4\xb8";
  const std::string frame = event_envelope_to_ws_frame(e).value();
  EXPECT_TRUE(is_valid_utf8(frame)) << frame;
  const nlohmann::json parsed = nlohmann::json::parse(frame);
  EXPECT_EQ(parsed["event"], "bad\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(parsed["eventType"], "half\xef\xbf\xbd");
  EXPECT_EQ(parsed["payloadJson"], R"({"sessionId":"s"})");
}

}  // namespace
}  // namespace vq::http
