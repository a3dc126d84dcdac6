#pragma once
// Inside the HTTP server only (it includes Asio and Beast): the per-connection time limits and
// the answers to requests that cannot be served.
#include "common/runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vq::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Cancels the socket's pending operations when a phase of the connection (waiting for a
// request, reading its head, reading its body) takes too long. Runs on the connection's strand,
// so the expiry and the connection never race; a stale expiry is recognised by its generation.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, tcp::socket& socket) : timer_(std::move(ex)), state_(std::make_shared<State>()) {
    state_->socket = &socket;
  }
  ~Watchdog() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::milliseconds d) {
    const auto generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_after(d);
    timer_.async_wait([st = state_, generation](error_code ec) {
      if (ec || !st->socket || st->generation != generation) return;
      st->expired = true;
      error_code ignored;
      st->socket->cancel(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
  };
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

// Writes a final answer (server_limits.hpp, closing_answer) and ends the sending side.
rt::Task<void> answer_and_close(tcp::socket& socket, unsigned status, std::string_view message);

}  // namespace vq::http::detail
