#pragma once
// Inside the HTTP server only (it includes Asio and Beast): the per-connection time limits and
// the answers to requests that cannot be served.
#include "common/runtime/runtime.hpp"
#include "open/http/server/server_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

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

// Cancels the socket's pending operations when a phase of the connection (waiting for a
// request, reading its head, reading its body) takes too long, or, armed with a signal, what
// that signal reaches (a handler past its time-out). Runs on the connection's strand, so the
// expiry and the connection never race.
//
// Arming only moves a deadline: the one timer wait stays pending and, when it fires early,
// waits again for the deadline then current. A keep-alive connection therefore touches the
// timer (shared by every thread of the runtime) only when a deadline comes nearer than the
// pending wait, not two or three times per request.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, tcp::socket& socket) : timer_(std::move(ex)), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->timer = &timer_;
  }
  ~Watchdog() {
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
    if (state_->waiting && timer_.expiry() <= state_->deadline) return;  // the pending wait comes first
    wait(state_);
  }
  void disarm() {
    state_->deadline.reset();
    state_->on_expiry = nullptr;
  }
  bool expired() const { return state_->expired; }

 private:
  using Clock = asio::steady_timer::clock_type;
  struct State {
    tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;
    std::optional<Clock::time_point> deadline;
    asio::cancellation_signal* on_expiry = nullptr;
    bool waiting = false;
    bool expired = false;
  };

  // (Re)starts the wait for the current deadline; a wait still pending is cancelled and ends
  // as aborted, which leaves the state alone.
  static void wait(const std::shared_ptr<State>& st) {
    st->waiting = true;
    st->timer->expires_at(*st->deadline);
    st->timer->async_wait([st](error_code ec) {
      if (ec || !st->socket) return;  // replaced by a newer wait, or the connection is gone
      st->waiting = false;
      if (!st->deadline) return;  // disarmed meanwhile
      if (Clock::now() < *st->deadline) {
        wait(st);  // armed again since this wait began
        return;
      }
      st->deadline.reset();
      st->expired = true;
      if (auto* signal = std::exchange(st->on_expiry, nullptr)) {
        signal->emit(asio::cancellation_type::terminal);
        return;
      }
      error_code ignored;
      st->socket->cancel(ignored);
    });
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
