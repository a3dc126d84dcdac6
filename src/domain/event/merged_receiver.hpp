#pragma once
// What a reader of the event bus holds: receivers of the control channel and, when the
// bus has one, of the stream channel, read as one fair stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/runtime/channel.hpp"
#include "domain/event/event_bus.hpp"

namespace vq {

// A new channel with room for 4096 envelopes and its first receiver.
std::pair<EventSender, EventReceiver> open_event_channel();

class MergedEventReceiver {
 public:
  // The reader fell behind on one channel and lost `missed` envelopes there.
  struct Lagged {
    std::uint64_t missed;
    bool stream;  // on the stream channel (else control)
  };
  // Both channels have closed and nothing is left to read.
  struct Closed {};
  using Item = std::variant<DaemonEvent, Lagged, Closed>;
  // What a reader that sends envelopes as frames of one kind gets: the frame when another
  // reader has written it already (take_event_frame_turn), else the envelope as the bus holds it.
  using FrameItem = std::variant<std::shared_ptr<const std::string>, std::shared_ptr<const DaemonEvent>, Lagged, Closed>;

  MergedEventReceiver(EventReceiver control, std::optional<EventReceiver> stream,
                      std::shared_ptr<EventLagStats> stats);

  // The next envelope of either channel; when both have one waiting, the control channel's
  // goes first, but a loss on either goes before any envelope. A loss is added to the bus's lag counters, logged ("merged event bus
  // lagged; skipping missed frames") and returned; a channel that closes is passed over
  // until both have.
  rt::Task<Item> recv();
  // As recv() without waiting: nullopt when nothing is ready.
  std::optional<Item> try_recv();
  // As try_recv(), for such a reader of frames of `kind`: no reader copies the envelope, so the
  // readers that reach a large one before its frame is written do not each hold it again.
  std::optional<FrameItem> try_recv_frame(EventFrameKind kind);
  // As try_recv(), but the envelope given is `look(envelope)`, made under the receiver's lock
  // instead of a copy: for a reader that needs part of large envelopes (a turn's end carries
  // its reply). An empty look gives the copy try_recv() gives.
  using Look = std::function<DaemonEvent(const DaemonEvent&)>;
  std::optional<Item> try_recv_looking(const Look& look);
  // Waits until try_recv() may have an item, consuming nothing: race this (not recv())
  // against other waits, then call try_recv(), so that no envelope is lost to the race.
  rt::Task<void> ready();
  // For readers that skip a loss silently: it is still counted and returned, not logged.
  void set_log_lags(bool on) noexcept { log_lags_ = on; }
  // Whether the client this reader serves holds back what it was given: a reader that is held
  // back loses its oldest envelopes first when the bus's total bound is reached (see
  // rt::broadcast::Standing); without one it is taken to keep up.
  void set_standing(rt::broadcast::Standing standing);
  bool has_standing() const noexcept { return has_standing_; }

 private:
  // The next item of either channel, read by `read` (control first); nullopt when none is ready.
  template <class Out, class Read>
  std::optional<Out> next(Read read);
  // Handles one result of a channel; nullopt when that channel just closed.
  template <class Out, class V>
  std::optional<Out> take(std::variant<V, rt::broadcast::Lagged, rt::broadcast::Closed> r, bool stream);
  // A loss of `missed` envelopes on one channel, counted and (unless switched off) logged.
  Lagged lost(std::uint64_t missed, bool stream);

  std::optional<EventReceiver> stream_;
  EventReceiver control_;
  std::shared_ptr<EventLagStats> stats_;
  bool control_closed_ = false;
  bool log_lags_ = true;
  bool has_standing_ = false;
  bool stream_closed_;
};

// The reader's next item: MergedEventReceiver::recv.
rt::Task<MergedEventReceiver::Item> merged_bus_recv(MergedEventReceiver& receiver);

}  // namespace vq
