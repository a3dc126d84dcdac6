#pragma once
// Inside the HTTP server only (it includes Asio and Beast): the per-connection time limits and
// the answers to requests that cannot be served.
#include "common/runtime/runtime.hpp"
#include "open/http/server/server_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vq::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What a look at a connection's socket tells of its peer, taking nothing from it: the peer went
// (`gone`: its end of stream, even behind bytes not read yet, or an error), bytes wait (`sent`,
// a pipelined request say), or neither yet (`quiet`). A peer that shut only its sending side
// after its request has gone too. A readiness report can be stale, so only such a look decides.
enum class PeerLook { quiet, sent, gone };
PeerLook look_at_peer(int fd) noexcept;

// Cancels the socket's pending operations when a phase of the connection (waiting for a
// request, reading its head, reading its body) takes too long, or, armed with a signal, what
// that signal reaches (a handler past its time-out). Runs on the connection's strand, so the
// expiry and the connection never race.
//
// Arming only moves a deadline: the one timer wait stays pending and, when it fires early,
// waits again for the deadline then current. A keep-alive connection therefore touches the
// timer (shared by every thread of the runtime) only when a deadline comes nearer than the
// pending wait, not two or three times per request.
//
// While a handler runs it also watches for the client hanging up (watch_peer): the same timer
// starts the watch once the handler has run a moment, so a quick request never waits on its
// socket, and a hang-up then emits the handler's signal as a passed deadline does.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, tcp::socket& socket) : timer_(std::move(ex)), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->timer = &timer_;
  }
  ~Watchdog() {
    unwatch_peer();
    state_->socket = nullptr;
    state_->timer = nullptr;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `on_expiry` (when given) is emitted instead of cancelling the socket; it must stay alive
  // until disarm().
  void arm(std::chrono::milliseconds d, asio::cancellation_signal* on_expiry = nullptr) {
    state_->expired = false;
    state_->on_expiry = on_expiry;
    state_->deadline = Clock::now() + d;
    schedule(state_);
  }
  void disarm() {
    state_->deadline.reset();
    state_->on_expiry = nullptr;
  }
  bool expired() const { return state_->expired; }

  // From `after` on, until unwatch_peer(): a client that hangs up (end of stream, or an error on
  // the socket) emits `on_hangup`, which must stay alive until unwatch_peer(). Bytes the client
  // sends meanwhile (a pipelined request) are left unread and are no hang-up; the watch then
  // looks again a little later.
  void watch_peer(std::chrono::milliseconds after, asio::cancellation_signal* on_hangup) {
    state_->hung_up = false;
    state_->on_hangup = on_hangup;
    state_->watch_at = Clock::now() + after;
    schedule(state_);
  }
  void unwatch_peer() {
    state_->watch_at.reset();
    state_->on_hangup = nullptr;
    ++state_->watch_round;
    if (std::exchange(state_->peeking, false)) state_->stop_peeking.emit(asio::cancellation_type::terminal);
  }
  // The client hung up while watched.
  bool hung_up() const { return state_->hung_up; }

 private:
  using Clock = asio::steady_timer::clock_type;
  // How long a watch waits after seeing bytes it leaves unread before it looks again.
  static constexpr std::chrono::seconds kLookAgain{1};
  struct State {
    tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;
    std::optional<Clock::time_point> deadline;
    asio::cancellation_signal* on_expiry = nullptr;
    bool waiting = false;
    bool expired = false;
    // The hang-up watch: when it starts, whom it tells, and the socket wait it has pending.
    std::optional<Clock::time_point> watch_at;
    asio::cancellation_signal* on_hangup = nullptr;
    std::uint64_t watch_round = 0;
    bool peeking = false;
    bool hung_up = false;
    asio::cancellation_signal stop_peeking;
  };

  static std::optional<Clock::time_point> next_wake(const State& st) {
    if (st.deadline && st.watch_at) return std::min(*st.deadline, *st.watch_at);
    return st.deadline ? st.deadline : st.watch_at;
  }

  // Waits for the nearest of the deadline and the watch's start unless the pending wait comes first.
  static void schedule(const std::shared_ptr<State>& st) {
    const auto next = next_wake(*st);
    if (!next || (st->waiting && st->timer->expiry() <= *next)) return;
    wait(st, *next);
  }

  // (Re)starts the wait for `at`; a wait still pending is cancelled and ends as aborted, which
  // leaves the state alone.
  static void wait(const std::shared_ptr<State>& st, Clock::time_point at) {
    st->waiting = true;
    st->timer->expires_at(at);
    st->timer->async_wait([st](error_code ec) {
      if (ec || !st->socket) return;  // replaced by a newer wait, or the connection is gone
      st->waiting = false;
      const auto now = Clock::now();
      if (st->watch_at && now >= *st->watch_at) {
        st->watch_at.reset();
        look(st);
      }
      if (st->deadline && now >= *st->deadline) {
        st->deadline.reset();
        st->expired = true;
        if (auto* signal = std::exchange(st->on_expiry, nullptr)) {
          signal->emit(asio::cancellation_type::terminal);
        } else {
          error_code ignored;
          st->socket->cancel(ignored);
        }
      }
      schedule(st);  // armed again since this wait began, or the watch looks again later
    });
  }

  // One look at the peer for the watch; a quiet peer is waited for on the socket.
  static void look(const std::shared_ptr<State>& st) {
    switch (look_at_peer(st->socket->native_handle())) {
      case PeerLook::gone:
        st->hung_up = true;
        if (auto* signal = std::exchange(st->on_hangup, nullptr)) signal->emit(asio::cancellation_type::terminal);
        return;
      case PeerLook::sent:
        st->watch_at = Clock::now() + kLookAgain;
        schedule(st);
        return;
      case PeerLook::quiet:
        break;
    }
    st->peeking = true;
    const std::uint64_t round = st->watch_round;
    auto woken = [st, round](error_code) {
      if (!st->socket || round != st->watch_round) return;  // the handler is done, or the connection
      st->peeking = false;
      look(st);
    };
    st->socket->async_wait(tcp::socket::wait_read,
                           asio::bind_executor(st->timer->get_executor(),
                                               asio::bind_cancellation_slot(st->stop_peeking.slot(), std::move(woken))));
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The peer went away (closed, reset) rather than sent something wrong.
bool is_transport_error(const error_code& ec);

// The status for a request head that could not be read; nullopt when the peer simply went.
// `start_line_read`: the parser got past the request line (so a head over the limit is too
// many header bytes, not too long a URL).
std::optional<unsigned> head_error_status(const error_code& ec, bool expired, bool start_line_read,
                                          const boost::beast::flat_buffer& buffer);

// What one read_body_some ended with.
struct BodyRead {
  error_code ec;                          // from the socket or the parser; need_buffer: the body's buffer is full
  std::optional<FramingRefusal> refused;  // a chunked body's framing went past its bounds (chunk_framing)
  bool late = false;                      // the body did not keep pace (BodyPace), or the watchdog cut a wait
};

// Set on a parser with on_chunk_header: refuses (bad_chunk_extension) a chunk extension past
// kChunkLineLimit. A size line still unfinished is bounded by read_body_some; this bounds the
// extension of one that arrived whole within a single read.
struct ChunkExtensionCheck {
  void operator()(std::uint64_t, boost::beast::string_view extensions, error_code& ec) const {
    if (extensions.size() > kChunkLineLimit) ec = boost::beast::http::error::bad_chunk_extension;
  }
};
inline ChunkExtensionCheck chunk_extension_check;

// Reads request body bytes, as bhttp::async_read_some does: parses what `buffer` holds, then
// reads the socket until the parser makes progress or fails. Unlike it, the framing a chunked
// body leaves unparsed is bounded (chunk_framing), and every wait for the client is bounded by
// `pace` through the watchdog. A read that can be done at once is done without waiting (the
// socket is non-blocking), saving the hand-off of an asynchronous completion.
rt::Task<BodyRead> read_body_some(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  boost::beast::http::basic_parser<true>& parser, Watchdog& watchdog, BodyPace& pace,
                                  std::size_t trailer_limit);

// Writes a final answer (server_limits.hpp, closing_answer) and ends the sending side.
rt::Task<void> answer_and_close(tcp::socket& socket, unsigned status, std::string_view message);

}  // namespace vq::http::detail
