#include "domain/event/daemon_event.hpp"

#include "common/runtime/channel.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"

namespace vq {

namespace {

std::atomic<std::int64_t> g_next_seq{1};

struct LabelRow {
  std::string_view label;
  std::array<std::string_view, 5> names;
};

// First row first; every label also names itself.
constexpr std::array<LabelRow, 17> kLabels{{
    {"RUN_STARTED", {"turn_started", "RUN_STARTED"}},
    {"STEP_STARTED", {"step_started", "STEP_STARTED"}},
    {"STEP_FINISHED", {"step_finished", "STEP_FINISHED"}},
    {"TEXT_MESSAGE_START", {"chat_stream_start", "TEXT_MESSAGE_START"}},
    {"TEXT_MESSAGE_CONTENT", {"chat_stream_delta", "text_delta", "TEXT_MESSAGE_CONTENT"}},
    {"TEXT_MESSAGE_END", {"text_message_end", "TEXT_MESSAGE_END"}},
    {"REASONING_START", {"reasoning_start", "REASONING_START"}},
    {"REASONING_MESSAGE_CONTENT",
     {"chat_stream_thinking", "thought_delta", "thinking_delta", "REASONING_MESSAGE_CONTENT", "REASONING_CONTENT"}},
    {"REASONING_END", {"reasoning_end", "REASONING_END"}},
    {"TOOL_CALL_START", {"tool_started", "tool_executing", "TOOL_CALL_START"}},
    {"TOOL_CALL_ARGS", {"tool_args", "TOOL_CALL_ARGS"}},
    {"TOOL_CALL_END", {"tool_call_end", "TOOL_CALL_END"}},
    {"TOOL_CALL_RESULT", {"tool_completed", "tool_result", "TOOL_CALL_RESULT"}},
    {"RUN_FINISHED", {"chat_stream_done", "turn_completed", "chat_stream_stopped", "RUN_FINISHED"}},
    {"RUN_ERROR", {"chat_stream_error", "turn_failed", "RUN_ERROR"}},
    {"STATE_SNAPSHOT", {"state_snapshot", "STATE_SNAPSHOT"}},
    {"STATE_DELTA", {"state_delta", "plan_updated", "STATE_DELTA"}},
}};

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(nanos.count() / 1'000'000);
}

}  // namespace

// The event-channel frame's members in order; the session and turn ids stay out.
template <>
struct json::Record<DaemonEvent> {
  using T = DaemonEvent;
  static constexpr std::string_view name = "DaemonEvent";
  static constexpr auto fields = std::tuple{
      json::req("type", &T::type),       json::req("eventType", &T::eventType),
      json::req("event", &T::event),     json::req("payloadJson", &T::payloadJson),
      json::req("timestampUnixMs", &T::timestampUnixMs), json::opt("seq", &T::seq),
      json::opt("origin", &T::origin)};
};

template <>
struct json::Record<SessionQueueState> {
  using T = SessionQueueState;
  static constexpr std::string_view name = "SessionQueueState";
  static constexpr auto fields = std::tuple{
      json::req("sessionId", &T::sessionId),       json::req("projectId", &T::projectId),
      json::req("consumptionMode", &T::consumptionMode), json::req("nextPosition", &T::nextPosition),
      json::req("frozen", &T::frozen),             json::opt("frozenReason", &T::frozenReason),
      json::def("items", &T::items)};
};

std::int64_t next_event_seq() noexcept { return g_next_seq.fetch_add(1, std::memory_order_relaxed); }

std::string_view agui_label(std::string_view name) noexcept {
  for (const auto& row : kLabels)
    for (auto n : row.names)
      if (!n.empty() && n == name) return row.label;
  return "CUSTOM";
}

std::string_view event_agui_label(const DaemonEvent& event) noexcept {
  if (!trim(event.type).empty()) return agui_label(event.type);
  return agui_label(event.eventType);
}

std::optional<std::string> event_id_from_payload(const nlohmann::json& payload,
                                                 std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return std::nullopt;
  for (auto key : keys) {
    const std::string* s = json::string_member(payload, key);
    if (!s) continue;
    std::string_view t = trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

DaemonEvent new_daemon_event(std::string_view name, const nlohmann::json& payload) {
  DaemonEvent e;
  e.timestampUnixMs = now_unix_ms();
  e.type = std::string(agui_label(name));
  e.eventType = std::string(name);
  e.event = std::string(name);
  e.session_id = event_id_from_payload(payload, {"sessionId", "session_id", "threadId", "thread_id"});
  e.turn_id = event_id_from_payload(payload, {"turnId", "turn_id", "runId", "run_id"});
  try {
    e.payloadJson = json::dump(payload);
  } catch (const std::exception&) {
    e.payloadJson.clear();
  }
  e.seq = next_event_seq();
  return e;
}

DaemonEvent connected_event() { return new_daemon_event("connected", nlohmann::json{{"message", "ready"}}); }

DaemonEvent build_queue_updated_event(const SessionQueueState& state) {
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = state.sessionId;
  payload["projectId"] = state.projectId;
  payload["state"] = json::to_value(state);
  return new_daemon_event("queue_updated", payload);
}

nlohmann::json agui_frame(const DaemonEvent& event) {
  std::optional<nlohmann::json> payload;
  if (!event.payloadJson.empty()) {
    try {
      payload = json::parse_value(event.payloadJson);
    } catch (const json::Error&) {
    }
  }
  auto id_of = [&](const char* first, const char* second) -> nlohmann::json {
    if (!payload || !payload->is_object()) return nullptr;
    auto it = payload->find(first);
    if (it == payload->end()) it = payload->find(second);
    if (it == payload->end() || !it->is_string()) return nullptr;
    return *it;
  };
  const std::string_view label = event_agui_label(event);
  nlohmann::json frame = nlohmann::json::object();
  frame["type"] = std::string(label);
  frame["threadId"] = id_of("threadId", "sessionId");
  frame["runId"] = id_of("runId", "turnId");
  frame["eventType"] = event.eventType;
  frame["event"] = event.event;
  frame["payloadJson"] = event.payloadJson;
  frame["timestampUnixMs"] = event.timestampUnixMs;
  if (event.seq) {
    frame["seq"] = *event.seq;
    frame["ordinal"] = *event.seq;
  }
  if (label == "CUSTOM") {
    frame["name"] = event.eventType;
    frame["value"] = payload ? *payload : nlohmann::json(nullptr);
  }
  // The payload's keys are moved over: nothing reads it after, and a turn's end carries its reply
  // in them.
  if (payload && payload->is_object())
    for (auto it = payload->begin(); it != payload->end(); ++it) frame[it.key()] = std::move(it.value());
  return frame;
}

std::string event_frame_text(const DaemonEvent& event) {
  std::string text = json::to_text(event);
  // The frame goes out as a WebSocket text message, which a client refuses (closing the channel)
  // unless it is UTF-8. Outside text (an event name a connector declared) may not be; its bytes
  // can only sit inside JSON strings, where U+FFFD in their place keeps the frame whole.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  return text;
}

struct SharedFrameText::Slot {
  // A lock per kind: a reader writing one kind never holds up readers of the other.
  struct Frame {
    std::mutex mu;
    std::shared_ptr<const std::string> text;
    bool writing = false;  // a reader took the turn to write it (take_event_frame_turn)
  };
  std::array<Frame, kEventFrameKinds> frames;
  Frame& of(EventFrameKind kind) noexcept { return frames[static_cast<std::size_t>(kind)]; }
};

void SharedFrameText::arm() { slot_ = std::make_shared<Slot>(); }

namespace {

// A frame text that counts against a budget while it lives.
struct ChargedText {
  ChargedText(std::string t, std::shared_ptr<rt::mpsc::WeightBudget> b) : text(std::move(t)), budget(std::move(b)) {
    budget->take_anyway(text.size());
  }
  ~ChargedText() { budget->give(text.size()); }
  ChargedText(const ChargedText&) = delete;
  ChargedText& operator=(const ChargedText&) = delete;
  const std::string text;
  const std::shared_ptr<rt::mpsc::WeightBudget> budget;
};

std::shared_ptr<const std::string> make_frame_text(const DaemonEvent& event, EventFrameWriter write,
                                                   const std::shared_ptr<rt::mpsc::WeightBudget>& charge) {
  if (!charge) return std::make_shared<const std::string>(write(event));
  auto charged = std::make_shared<const ChargedText>(write(event), charge);
  return std::shared_ptr<const std::string>(charged, &charged->text);
}

}  // namespace

std::shared_ptr<const std::string> written_event_frame(const DaemonEvent& event, EventFrameKind kind) {
  const auto& slot = event.frame_text.slot();
  if (!slot) return nullptr;
  auto& frame = slot->of(kind);
  std::lock_guard lock(frame.mu);
  return frame.text;
}

EventFrameTurn take_event_frame_turn(const DaemonEvent& event, EventFrameKind kind) {
  using State = EventFrameTurn::State;
  const auto& slot = event.frame_text.slot();
  if (!slot) return {State::yours, nullptr};
  auto& frame = slot->of(kind);
  std::lock_guard lock(frame.mu);
  if (frame.text) return {State::written, frame.text};
  if (frame.writing) return {State::being_written, nullptr};
  frame.writing = true;
  return {State::yours, nullptr};
}

void give_back_event_frame_turn(const DaemonEvent& event, EventFrameKind kind) {
  const auto& slot = event.frame_text.slot();
  if (!slot) return;
  auto& frame = slot->of(kind);
  std::lock_guard lock(frame.mu);
  frame.writing = false;
}

std::shared_ptr<const std::string> write_event_frame_in_turn(const DaemonEvent& event, EventFrameKind kind,
                                                             EventFrameWriter write,
                                                             const std::shared_ptr<rt::mpsc::WeightBudget>& charge) {
  const auto& slot = event.frame_text.slot();
  if (!slot) return make_frame_text(event, write, charge);
  auto& frame = slot->of(kind);
  std::shared_ptr<const std::string> made;
  try {
    made = make_frame_text(event, write, charge);  // without the lock: readers of it look on
  } catch (...) {
    std::lock_guard lock(frame.mu);
    frame.writing = false;
    throw;
  }
  std::lock_guard lock(frame.mu);
  frame.writing = false;
  if (!frame.text) frame.text = std::move(made);
  return frame.text;
}

std::shared_ptr<const std::string> shared_event_frame(const DaemonEvent& event, EventFrameKind kind,
                                                      EventFrameWriter write,
                                                      const std::shared_ptr<rt::mpsc::WeightBudget>& charge) {
  for (;;) {
    EventFrameTurn turn = take_event_frame_turn(event, kind);
    if (turn.state == EventFrameTurn::State::written) return std::move(turn.text);
    if (turn.state == EventFrameTurn::State::yours) return write_event_frame_in_turn(event, kind, write, charge);
    std::this_thread::yield();  // another caller is writing it
  }
}

std::shared_ptr<const std::string> shared_event_frame_text(const DaemonEvent& event,
                                                           const std::shared_ptr<rt::mpsc::WeightBudget>& charge) {
  return shared_event_frame(event, EventFrameKind::event_channel, &event_frame_text, charge);
}

}  // namespace vq
