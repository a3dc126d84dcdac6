#pragma once
// The envelope of everything the daemon publishes for the desktop application and its
// own readers: a process-wide sequence number, the event name and its AG-UI label, the
// payload as compact JSON text, the session and turn the payload names, and the time.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/chat_queue.hpp"

namespace vq::rt::mpsc {
class WeightBudget;
}  // namespace vq::rt::mpsc

namespace vq {

// The frames a published envelope is sent as: the event channel's, and the Connect event
// stream's. Each is the same for every client it goes to.
enum class EventFrameKind : unsigned char { event_channel, connect };
inline constexpr std::size_t kEventFrameKinds = 2;

// The frame texts of a published envelope, each made by the first reader that needs it and
// shared by every copy (each reader of the bus receives a copy of the envelope). Empty until the
// bus arms it at publishing; never part of the envelope's value.
class SharedFrameText {
 public:
  struct Slot;
  void arm();
  const std::shared_ptr<Slot>& slot() const noexcept { return slot_; }
  friend bool operator==(const SharedFrameText&, const SharedFrameText&) noexcept { return true; }

 private:
  std::shared_ptr<Slot> slot_;
};

struct DaemonEvent {
  std::optional<std::int64_t> seq;
  std::string type;       // AG-UI label
  std::string eventType;  // the publisher's name, e.g. "turn_started" or "task.updated"
  std::string event;      // the same name again
  std::string payloadJson;  // empty when the payload could not be written
  std::optional<std::string> origin;
  std::optional<std::string> session_id;  // from the payload; never written
  std::optional<std::string> turn_id;     // from the payload; never written
  std::optional<std::uint64_t> ordinal;   // per-session number, set by the publisher; never written
  std::int64_t timestampUnixMs = 0;
  SharedFrameText frame_text;  // armed by the bus; see shared_event_frame
  friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;
};

// Takes the next number of the process-wide sequence, which starts at 1.
std::int64_t next_event_seq() noexcept;

DaemonEvent new_daemon_event(std::string_view name, const nlohmann::json& payload);

// The AG-UI label of an event name or label ("CUSTOM" for names outside the table).
std::string_view agui_label(std::string_view name) noexcept;
// The label of `type` when it is not blank, else of `eventType`.
std::string_view event_agui_label(const DaemonEvent& event) noexcept;

// The first of `keys` whose member is a string, trimmed; none when that trims to nothing,
// when no key holds a string, or when the payload is not an object.
std::optional<std::string> event_id_from_payload(const nlohmann::json& payload,
                                                 std::initializer_list<std::string_view> keys);

// The greeting a reader sends first on a new event stream.
DaemonEvent connected_event();

// The queue state of one session as the queue repository returns it.
struct SessionQueueState {
  std::string sessionId;
  std::string projectId;
  std::string consumptionMode;
  std::uint32_t nextPosition = 0;
  bool frozen = false;
  std::optional<std::string> frozenReason;
  std::vector<ChatQueueItem> items;
  friend bool operator==(const SessionQueueState&, const SessionQueueState&) = default;
};

// "queue_updated" with {"sessionId", "projectId", "state": {...}}.
DaemonEvent build_queue_updated_event(const SessionQueueState& state);

// The frame the Connect chat stream writes for an envelope.
nlohmann::json agui_frame(const DaemonEvent& event);

// The event-channel frame: "type", "eventType", "event", "payloadJson",
// "timestampUnixMs", then "seq" and "origin" when present. Always UTF-8: each ill-formed run of
// bytes in the envelope's texts is written as U+FFFD.
std::string event_frame_text(const DaemonEvent& event);
// A frame of an envelope, written once per published envelope and kind however many readers
// ask (an envelope the bus did not arm is written for each call) by `write`, which must be the
// one writer of that kind. Throws what `write` throws. With `charge`, the text made by this call
// counts its size against that budget for as long as it lives (one that an earlier call made
// stays as that call made it). It waits (yielding its thread) while another call writes it: a
// reader on a runtime thread takes turns instead (take_event_frame_turn).
using EventFrameWriter = std::string (*)(const DaemonEvent&);
std::shared_ptr<const std::string> shared_event_frame(const DaemonEvent& event, EventFrameKind kind,
                                                      EventFrameWriter write,
                                                      const std::shared_ptr<rt::mpsc::WeightBudget>& charge = {});
// That frame when a reader has written it already; none otherwise.
std::shared_ptr<const std::string> written_event_frame(const DaemonEvent& event, EventFrameKind kind);
// The same frame for a reader that must not wait on a lock while another writes it (a runtime
// thread: a turn's end takes tens of milliseconds to write): the frame when written; else the
// turn to write it (then write_event_frame_in_turn), taken by one reader at a time; else word
// that another reader is writing it, to ask again shortly. An envelope the bus did not arm is
// every reader's to write.
struct EventFrameTurn {
  enum class State { written, yours, being_written };
  State state = State::yours;
  std::shared_ptr<const std::string> text;  // when written
};
EventFrameTurn take_event_frame_turn(const DaemonEvent& event, EventFrameKind kind);
// Writes the frame whose turn the caller took and keeps it for every later reader. When `write`
// throws, the turn is given back (the next reader tries again) and the error thrown.
std::shared_ptr<const std::string> write_event_frame_in_turn(const DaemonEvent& event, EventFrameKind kind,
                                                             EventFrameWriter write,
                                                             const std::shared_ptr<rt::mpsc::WeightBudget>& charge = {});
// Gives back a turn taken and not written with (its reader left first, cancelled before its write
// began): the next reader takes it, rather than every reader waiting for good for a frame that
// never comes. Nothing once the frame is written.
void give_back_event_frame_turn(const DaemonEvent& event, EventFrameKind kind);
// shared_event_frame of the event channel's frame (event_frame_text).
std::shared_ptr<const std::string> shared_event_frame_text(const DaemonEvent& event,
                                                           const std::shared_ptr<rt::mpsc::WeightBudget>& charge = {});

}  // namespace vq
