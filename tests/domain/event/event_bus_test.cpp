#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "common/runtime/runtime.hpp"
#include "domain/event/merged_receiver.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

// The counter is the process's, and other tests of this program build envelopes too: a fresh
// process (a child that runs only this statement) numbers its first envelope 1.
TEST(DaemonEvent, SequenceStartsAtOneForTheProcess) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool counted = new_daemon_event("turn_started", Json::object()).seq == 1 &&
                             new_daemon_event("text_delta", Json::object()).seq == 2 && next_event_seq() == 3 &&
                             new_daemon_event("x", nullptr).seq == 4;
        std::_Exit(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DaemonEvent, LabelTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"turn_started", "RUN_STARTED"},
      {"tool_args", "TOOL_CALL_ARGS"},
      {"tool_executing", "TOOL_CALL_START"},
      {"thinking_delta", "REASONING_MESSAGE_CONTENT"},
      {"REASONING_CONTENT", "REASONING_MESSAGE_CONTENT"},
      {"chat_stream_stopped", "RUN_FINISHED"},
      {"plan_updated", "STATE_DELTA"},
      {"RUN_ERROR", "RUN_ERROR"},
      {"TOOL_CALL_RESULT", "TOOL_CALL_RESULT"},
      {"task.updated", "CUSTOM"},
      {"Turn_started", "CUSTOM"},
      {"reasoning_delta", "CUSTOM"},
      {"", "CUSTOM"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(agui_label(name), label) << name;

  DaemonEvent e = new_daemon_event("turn_failed", Json::object());
  EXPECT_EQ(e.type, "RUN_ERROR");
  EXPECT_EQ(e.eventType, "turn_failed");
  EXPECT_EQ(e.event, "turn_failed");
  e.type = "  ";
  EXPECT_EQ(event_agui_label(e), "RUN_ERROR");
  e.type = " STEP_STARTED";  // not blank: mapped as given
  EXPECT_EQ(event_agui_label(e), "CUSTOM");
}

TEST(DaemonEvent, IdsTakenFromThePayload) {
  struct Case {
    Json payload;
    std::optional<std::string> session;
    std::optional<std::string> turn;
  };
  const Case cases[] = {
      {{{"sessionId", "  "}, {"session_id", "s1"}}, std::nullopt, std::nullopt},
      {{{"sessionId", 5}, {"session_id", " s1 "}}, "s1", std::nullopt},
      {{{"threadId", "t"}, {"runId", "r"}, {"turn_id", 3}}, "t", "r"},
      {{{"session_id", "s"}, {"turnId", "\u00a0u\u3000"}}, "s", "u"},
      {Json::array({"sessionId", "s"}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DaemonEvent e = new_daemon_event("x", c.payload);
    EXPECT_EQ(e.session_id, c.session) << c.payload.dump();
    EXPECT_EQ(e.turn_id, c.turn) << c.payload.dump();
    EXPECT_EQ(e.payloadJson, json::dump(c.payload));
  }
}

TEST(DaemonEvent, GreetingFramesAndTheEventChannelForm) {
  DaemonEvent hello = connected_event();
  EXPECT_EQ(hello.event, "connected");
  EXPECT_EQ(hello.type, "CUSTOM");
  EXPECT_EQ(hello.payloadJson, R"({"message":"ready"})");
  Json frame = agui_frame(hello);
  EXPECT_EQ(frame["name"], "connected");
  EXPECT_EQ(frame["value"], (Json{{"message", "ready"}}));
  EXPECT_EQ(frame["message"], "ready");
  EXPECT_EQ(frame["seq"], *hello.seq);
  EXPECT_EQ(frame["ordinal"], *hello.seq);
  EXPECT_TRUE(frame["threadId"].is_null() && frame["runId"].is_null());

  DaemonEvent typed = new_daemon_event("tool_started", Json{{"type", "mine"}, {"threadId", 7}, {"sessionId", "s"}, {"turnId", "t"}});
  Json f2 = agui_frame(typed);
  EXPECT_EQ(f2["type"], "mine");
  EXPECT_EQ(f2["threadId"], 7);  // payload members replace the frame's own
  EXPECT_EQ(f2["runId"], "t");
  EXPECT_FALSE(f2.contains("name"));

  DaemonEvent broken = new_daemon_event("custom.thing", nullptr);
  broken.payloadJson = "{not json";
  broken.seq.reset();
  Json f3 = agui_frame(broken);
  EXPECT_TRUE(f3["value"].is_null());
  EXPECT_FALSE(f3.contains("seq"));

  DaemonEvent e;
  e.seq = 9;
  e.type = "CUSTOM";
  e.eventType = e.event = "x";
  e.payloadJson = "{}";
  e.origin = "team";
  e.session_id = "s";
  e.timestampUnixMs = 12;
  EXPECT_EQ(event_frame_text(e),
            R"({"type":"CUSTOM","eventType":"x","event":"x","payloadJson":"{}","timestampUnixMs":12,"seq":9,"origin":"team"})");
}

TEST(DaemonEvent, QueueUpdatedCarriesTheState) {
  SessionQueueState st{"ses_1", "p", "merge", 4, false, std::nullopt, {}};
  DaemonEvent e = build_queue_updated_event(st);
  EXPECT_EQ(e.event, "queue_updated");
  EXPECT_EQ(e.session_id, "ses_1");
  EXPECT_EQ(e.payloadJson,
            R"({"projectId":"p","sessionId":"ses_1","state":{"consumptionMode":"merge","frozen":false,"items":[],)"
            R"("nextPosition":4,"projectId":"p","sessionId":"ses_1"}})");
  st.frozen = true;
  st.frozenReason = "paused";
  EXPECT_EQ(Json::parse(build_queue_updated_event(st).payloadJson)["state"]["frozenReason"], "paused");
}

struct Buses {
  EventSender control;
  EventSender stream;
  Buses() : control(open_event_channel().first), stream(open_event_channel().first) {}
};

std::vector<std::string> drain(const EventReceiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (auto* e = std::get_if<DaemonEvent>(&*r)) out.push_back(e->event);
  }
  return out;
}

TEST(EventBus, DeltaEventsGoToTheStreamChannel) {
  Buses ch;
  auto with = EventBus::with_stream(ch.control, ch.stream);
  auto without = EventBus::over(ch.control);
  EventReceiver control = ch.control.subscribe();
  EventReceiver stream = ch.stream.subscribe();
  for (const char* name : {"browser.frame", "reasoning_delta", "turn_started", "THINKING_TEXT_MESSAGE_CONTENT"})
    publish_stream_event(*with, new_daemon_event(name, nullptr));
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"browser.frame", "reasoning_delta", "THINKING_TEXT_MESSAGE_CONTENT"}));
  EXPECT_EQ(drain(control), (std::vector<std::string>{"turn_started"}));
  for (const char* name : {"browser.frame", "reasoning_delta", "turn_started"})
    publish_stream_event(*without, new_daemon_event(name, nullptr));
  EXPECT_TRUE(drain(stream).empty());
  EXPECT_EQ(drain(control), (std::vector<std::string>{"browser.frame", "reasoning_delta", "turn_started"}));
  with->publish_control(new_daemon_event("text_delta", nullptr));
  EXPECT_EQ(drain(control), (std::vector<std::string>{"text_delta"}));
  EXPECT_NE(with->lag_stats(), without->lag_stats());
}

TEST(EventBus, ReadersSeeOnlyWhatIsSentAfterTheySubscribe) {
  Buses ch;
  auto bus = EventBus::with_stream(ch.control, ch.stream);
  bus->publish(new_daemon_event("turn_started", nullptr));  // nobody listens: dropped
  MergedEventReceiver rx = bus->subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  bus->publish(new_daemon_event("turn_completed", nullptr));
  auto item = rx.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<DaemonEvent>(*item));
  EXPECT_EQ(std::get<DaemonEvent>(*item).event, "turn_completed");
}

// An inbound reader hears only ".inbound" events, from either way of publishing, and control
// readers still hear them too; both get the whole envelope, not what the other left of it.
TEST(EventBus, InboundReadersHearOnlyInboundEvents) {
  auto bus = EventBus::create();
  EventReceiver inbound = bus->subscribe_inbound();
  MergedEventReceiver all = bus->subscribe();
  const DaemonEvent vu = new_daemon_event("vu.inbound", Json{{"text", "hi"}, {"sessionId", "ses_1"}});
  const DaemonEvent feishu = new_daemon_event("feishu.inbound", Json{{"text", "你好"}});
  bus->publish(new_daemon_event("turn_started", nullptr));
  bus->publish(new_daemon_event("text_delta", nullptr));
  bus->publish(vu);
  bus->publish_control(feishu);
  bus->publish(new_daemon_event("inbound", nullptr));
  std::vector<DaemonEvent> heard;
  while (auto item = inbound.try_recv()) heard.push_back(std::get<DaemonEvent>(*item));
  EXPECT_EQ(heard, (std::vector<DaemonEvent>{vu, feishu}));
  std::size_t seen = 0;
  std::vector<DaemonEvent> seen_inbound;
  while (auto item = all.try_recv()) {
    ++seen;
    const auto& event = std::get<DaemonEvent>(*item);
    if (event.event.ends_with(".inbound")) seen_inbound.push_back(event);
  }
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(seen_inbound, (std::vector<DaemonEvent>{vu, feishu}));
}

// Every reader gets its own copy of a published envelope, but the frame text is written once
// and shared; an envelope that never went through the bus is written afresh each time.
TEST(EventBus, ReadersShareOneFrameTextPerPublishedEnvelope) {
  auto bus = EventBus::create();
  MergedEventReceiver a = bus->subscribe();
  MergedEventReceiver b = bus->subscribe();
  const DaemonEvent sent = new_daemon_event("tool_started", Json{{"sessionId", "ses_1"}});
  bus->publish(sent);
  bus->publish(sent);
  auto take = [](MergedEventReceiver& rx) {
    auto item = rx.try_recv();
    EXPECT_TRUE(item && std::holds_alternative<DaemonEvent>(*item));
    return std::get<DaemonEvent>(*item);
  };
  const DaemonEvent a1 = take(a), b1 = take(b), a2 = take(a);
  const auto text = shared_event_frame_text(a1);
  EXPECT_EQ(*text, event_frame_text(sent));
  EXPECT_EQ(shared_event_frame_text(b1), text);    // the same text object
  EXPECT_NE(shared_event_frame_text(a2), text);    // the second publication has its own
  EXPECT_EQ(*shared_event_frame_text(a2), *text);  // with the same content
  EXPECT_NE(shared_event_frame_text(sent), shared_event_frame_text(sent));
  EXPECT_EQ(a1, sent);  // the shared text is no part of the envelope's value
}

// Each kind of frame (the event channel's, the Connect stream's) has its own slot on the
// published envelope: written once for every reader of that kind, never handed to another kind.
TEST(EventBus, EachKindOfFrameIsWrittenOnceInItsOwnSlot) {
  auto bus = EventBus::create();
  MergedEventReceiver ws = bus->subscribe();
  MergedEventReceiver connect1 = bus->subscribe();
  MergedEventReceiver connect2 = bus->subscribe();
  bus->publish(new_daemon_event("tool_started", Json{{"sessionId", "ses_1"}}));
  static int writes = 0;
  const EventFrameWriter write = [](const DaemonEvent& e) {
    ++writes;
    return "connect:" + e.eventType;
  };
  using Envelope = std::shared_ptr<const DaemonEvent>;
  auto first = ws.try_recv_frame(EventFrameKind::event_channel);
  ASSERT_TRUE(first && std::holds_alternative<Envelope>(*first));
  const auto ws_text = shared_event_frame_text(*std::get<Envelope>(*first));
  // The event channel's frame is written, but a Connect reader still gets the envelope: the
  // one the bus holds, not a copy.
  auto c1 = connect1.try_recv_frame(EventFrameKind::connect);
  ASSERT_TRUE(c1 && std::holds_alternative<Envelope>(*c1));
  EXPECT_EQ(std::get<Envelope>(*c1), std::get<Envelope>(*first));
  const DaemonEvent& envelope = *std::get<Envelope>(*c1);
  EXPECT_EQ(written_event_frame(envelope, EventFrameKind::event_channel), ws_text);
  EXPECT_EQ(written_event_frame(envelope, EventFrameKind::connect), nullptr);
  const auto connect_text = shared_event_frame(envelope, EventFrameKind::connect, write);
  EXPECT_EQ(*connect_text, "connect:tool_started");
  // The next Connect reader takes that text, without a copy of the envelope.
  auto c2 = connect2.try_recv_frame(EventFrameKind::connect);
  ASSERT_TRUE(c2 && std::holds_alternative<std::shared_ptr<const std::string>>(*c2));
  EXPECT_EQ(std::get<std::shared_ptr<const std::string>>(*c2), connect_text);
  EXPECT_EQ(shared_event_frame(envelope, EventFrameKind::connect, write), connect_text);
  EXPECT_EQ(writes, 1);
}

// A reader that must not wait on a lock takes turns: one writes the frame while the others are
// told it is being written; a writer that fails, or a reader that leaves before it writes, gives its
// turn back.
TEST(EventBus, OneReaderAtATimeTakesTheTurnToWriteAFrame) {
  using State = EventFrameTurn::State;
  auto bus = EventBus::create();
  MergedEventReceiver reader = bus->subscribe();
  bus->publish(new_daemon_event("turn_completed", Json{{"sessionId", "ses_1"}}));
  auto item = reader.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<DaemonEvent>(*item));
  const DaemonEvent envelope = std::get<DaemonEvent>(*item);
  const EventFrameWriter fails = [](const DaemonEvent&) -> std::string { throw std::runtime_error("unwritable"); };
  const EventFrameWriter writes = [](const DaemonEvent& e) { return "frame:" + e.eventType; };

  EXPECT_EQ(take_event_frame_turn(envelope, EventFrameKind::connect).state, State::yours);
  EXPECT_EQ(take_event_frame_turn(envelope, EventFrameKind::connect).state, State::being_written);
  EXPECT_EQ(take_event_frame_turn(envelope, EventFrameKind::event_channel).state, State::yours);  // its own slot
  // A reader that leaves without writing gives its turn back.
  give_back_event_frame_turn(envelope, EventFrameKind::event_channel);
  EXPECT_EQ(take_event_frame_turn(envelope, EventFrameKind::event_channel).state, State::yours);
  EXPECT_THROW(write_event_frame_in_turn(envelope, EventFrameKind::connect, fails), std::runtime_error);
  ASSERT_EQ(take_event_frame_turn(envelope, EventFrameKind::connect).state, State::yours);  // given back
  const auto text = write_event_frame_in_turn(envelope, EventFrameKind::connect, writes);
  EXPECT_EQ(*text, "frame:turn_completed");
  const EventFrameTurn after = take_event_frame_turn(envelope, EventFrameKind::connect);
  EXPECT_EQ(after.state, State::written);
  EXPECT_EQ(after.text, text);
  EXPECT_EQ(written_event_frame(envelope, EventFrameKind::connect), text);
  give_back_event_frame_turn(envelope, EventFrameKind::connect);  // written: nothing to give back
  EXPECT_EQ(take_event_frame_turn(envelope, EventFrameKind::connect).text, text);
}

TEST(EventBus, SlowReaderIsToldWhatItMissedWhileFastReadersLoseNothing) {
  Buses ch;
  auto bus = EventBus::with_stream(ch.control, ch.stream);
  MergedEventReceiver fast = bus->subscribe();
  MergedEventReceiver slow = bus->subscribe();
  constexpr int kTotal = 5000;
  std::vector<std::int64_t> fast_seqs;
  std::int64_t first_seq = 0;
  for (int i = 0; i < kTotal; ++i) {
    DaemonEvent e = new_daemon_event("turn_started", Json{{"i", i}});
    if (i == 0) first_seq = *e.seq;
    bus->publish(std::move(e));
    while (auto item = fast.try_recv()) fast_seqs.push_back(*std::get<DaemonEvent>(*item).seq);
  }
  ASSERT_EQ(fast_seqs.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(fast_seqs.back() - fast_seqs.front(), kTotal - 1);

  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  auto item = rt->block_on(slow.recv());
  ASSERT_TRUE(std::holds_alternative<MergedEventReceiver::Lagged>(item));
  EXPECT_EQ(std::get<MergedEventReceiver::Lagged>(item).missed, kTotal - kEventChannelCapacity);
  EXPECT_FALSE(std::get<MergedEventReceiver::Lagged>(item).stream);
  EXPECT_EQ(bus->lag_stats()->control_lagged_total, kTotal - kEventChannelCapacity);
  EXPECT_EQ(bus->lag_stats()->stream_lagged_total, 0u);
  EXPECT_EQ(bus->lag_stats()->to_json(), (Json{{"controlLaggedTotal", kTotal - 4096}, {"streamLaggedTotal", 0}}));
  // It carries on with the oldest envelope still held.
  auto next = rt->block_on(slow.recv());
  EXPECT_EQ(*std::get<DaemonEvent>(next).seq, first_seq + (kTotal - 4096));
}

// A reader of one session is bounded by that session's envelopes alone: other sessions' large
// turn ends, far past what a reader may hold, never push out its own end, while a reader of
// every envelope that falls as far behind loses the oldest and is told. Each end is held once
// however many readers hold it, and all they hold together stays within the channel's total.
TEST(EventBus, SessionReaderKeepsItsOwnEnvelopesWhateverOtherSessionsPublish) {
  auto bus = EventBus::create();
  MergedEventReceiver mine = bus->subscribe_session("ses-1");
  MergedEventReceiver all = bus->subscribe();
  MergedEventReceiver also_all = bus->subscribe();
  const std::string reply(6 << 20, 'r');
  bus->publish(new_daemon_event("text_delta", Json{{"sessionId", "ses-1"}, {"delta", "mine"}}));
  bus->publish(new_daemon_event("turn_completed", Json{{"sessionId", "ses-1"}, {"reply", reply}}));
  for (int s = 2; s < 20; ++s)
    bus->publish(new_daemon_event("turn_completed", Json{{"sessionId", "ses-" + std::to_string(s)}, {"reply", reply}}));
  for (int i = 0; i < 5000; ++i) bus->publish(new_daemon_event("turn_started", Json{{"sessionId", "ses-2"}}));
  EXPECT_LE(bus->control_sender().held_weight(), kEventChannelTotalBytes);

  std::vector<std::string> seen;
  while (auto item = mine.try_recv()) {
    auto* e = std::get_if<DaemonEvent>(&*item);
    ASSERT_NE(e, nullptr) << "the session's reader lost something of its own";
    seen.push_back(e->event);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"turn_completed", "text_delta"}));  // control first
  for (auto* reader : {&all, &also_all}) {
    auto first = reader->try_recv();
    ASSERT_TRUE(first && std::holds_alternative<MergedEventReceiver::Lagged>(*first));
  }
}

// Each channel's loss is counted under its own name: a flood of deltas is no control loss.
TEST(EventBus, LagIsCountedPerChannel) {
  struct Case {
    const char* name;
    int control_events;
    int stream_events;
  };
  const Case cases[] = {
      {"control overflows", 5000, 10},
      {"stream overflows", 10, 6000},
      {"both overflow", 4200, 4500},
  };
  auto over = [](int n) { return static_cast<std::uint64_t>(n > 4096 ? n - 4096 : 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buses ch;
    auto bus = EventBus::with_stream(ch.control, ch.stream);
    MergedEventReceiver slow = bus->subscribe();
    for (int i = 0; i < c.control_events; ++i) bus->publish(new_daemon_event("turn_started", Json{{"i", i}}));
    for (int i = 0; i < c.stream_events; ++i) bus->publish(new_daemon_event("text_delta", Json{{"i", i}}));
    std::uint64_t control_missed = 0, stream_missed = 0, control_seen = 0, stream_seen = 0;
    while (auto item = slow.try_recv()) {
      if (auto* lag = std::get_if<MergedEventReceiver::Lagged>(&*item)) {
        (lag->stream ? stream_missed : control_missed) += lag->missed;
      } else if (auto* e = std::get_if<DaemonEvent>(&*item)) {
        (e->event == "text_delta" ? stream_seen : control_seen) += 1;
      }
    }
    EXPECT_EQ(control_missed, over(c.control_events));
    EXPECT_EQ(stream_missed, over(c.stream_events));
    EXPECT_EQ(control_seen + control_missed, static_cast<std::uint64_t>(c.control_events));
    EXPECT_EQ(stream_seen + stream_missed, static_cast<std::uint64_t>(c.stream_events));
    EXPECT_EQ(bus->lag_stats()->control_lagged_total, over(c.control_events));
    EXPECT_EQ(bus->lag_stats()->stream_lagged_total, over(c.stream_events));
    EXPECT_EQ(bus->lag_stats()->to_json(),
              (Json{{"controlLaggedTotal", over(c.control_events)}, {"streamLaggedTotal", over(c.stream_events)}}));
  }
}

TEST(EventBus, MergedReceiverTakesControlFirst) {
  auto bus = EventBus::create();
  auto reader = bus->subscribe();
  bus->publish(new_daemon_event("text_delta", nullptr));
  bus->publish(new_daemon_event("turn_started", nullptr));
  std::vector<std::string> seen;
  while (auto item = reader.try_recv()) seen.push_back(std::get<DaemonEvent>(*item).event);
  EXPECT_EQ(seen, (std::vector<std::string>{"turn_started", "text_delta"}));
}

// A loss on the stream channel is told before the control channel's next envelope, whichever way
// the reader reads: a turn's end read ahead of its lost deltas would let the reader's answer end
// as if whole. The reader then carries on with what is still held, control first.
TEST(EventBus, MergedReceiverToldOfALossBeforeTheOtherChannelsNextEnvelope) {
  using Read = std::function<std::optional<std::string>(MergedEventReceiver&)>;
  const auto name_of = [](const auto& item) -> std::optional<std::string> {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, MergedEventReceiver::Lagged>) {
            return std::string(v.stream ? "lost stream" : "lost control");
          } else if constexpr (std::is_same_v<V, DaemonEvent>) {
            return v.event;
          } else if constexpr (std::is_same_v<V, std::shared_ptr<const DaemonEvent>>) {
            return v->event;
          } else {
            return std::nullopt;
          }
        },
        item);
  };
  const std::pair<const char*, Read> reads[] = {
      {"try_recv", [&](MergedEventReceiver& r) { auto i = r.try_recv(); return i ? name_of(*i) : std::nullopt; }},
      {"try_recv_looking",
       [&](MergedEventReceiver& r) {
         auto i = r.try_recv_looking([](const DaemonEvent& e) { return e; });
         return i ? name_of(*i) : std::nullopt;
       }},
      {"try_recv_frame",
       [&](MergedEventReceiver& r) {
         auto i = r.try_recv_frame(EventFrameKind::connect);
         return i ? name_of(*i) : std::nullopt;
       }},
  };
  for (const auto& [how, read] : reads) {
    SCOPED_TRACE(how);
    auto bus = EventBus::create();
    MergedEventReceiver reader = bus->subscribe();
    for (std::size_t i = 0; i < kEventChannelCapacity + 3; ++i)
      bus->publish(new_daemon_event("text_delta", Json{{"i", i}}));
    bus->publish(new_daemon_event("turn_completed", nullptr));
    EXPECT_EQ(read(reader), "lost stream");
    EXPECT_EQ(read(reader), "turn_completed");
    EXPECT_EQ(read(reader), "text_delta");
    EXPECT_EQ(bus->lag_stats()->stream_lagged_total, 3u);
  }
}

// Events arriving on both channels while the reader waits: none may be lost to the wait.
TEST(EventBus, MergedReceiverWaitsOnBothChannelsUntilBothClose) {
  for (int round = 0; round < 200; ++round) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<EventBus> bus;
  {
    Buses ch;
    bus = EventBus::with_stream(ch.control, ch.stream);
  }
  auto reader = std::make_shared<MergedEventReceiver>(bus->subscribe());
  auto task = [](std::shared_ptr<MergedEventReceiver> rx) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto item = co_await rx->recv();
      if (std::holds_alternative<MergedEventReceiver::Closed>(item)) break;
      if (auto* l = std::get_if<MergedEventReceiver::Lagged>(&item)) {
        seen.push_back("LAGGED " + std::to_string(l->missed) + (l->stream ? " stream" : " control"));
        continue;
      }
      seen.push_back(std::get<DaemonEvent>(item).event);
    }
    co_return seen;
  };
  auto handle = rt::spawn(task(reader));
  bus->publish(new_daemon_event("text_delta", nullptr));
  bus->publish(new_daemon_event("turn_started", nullptr));
  bus->publish(new_daemon_event("thought_delta", nullptr));
  bus.reset();  // the last senders go: both channels close
  auto seen = rt->block_on(handle.join());
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen, (std::vector<std::string>{"text_delta", "thought_delta", "turn_started"})) << "round " << round;
  }
}

}  // namespace
}  // namespace vq
