#include "open/http/server/server_guard.hpp"

#include "open/http/server/server_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace vq::http::detail {

namespace bhttp = boost::beast::http;

PeerLook look_at_peer(int fd) noexcept {
  // The kernel reports the peer's end of stream (RDHUP) even behind bytes not read yet, which a
  // peek would only reach once they were: a client that pipelined a request, or half of one,
  // and then closed has gone. A zero time-out never waits.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PeerLook::quiet;  // cannot tell: looked at again later
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return PeerLook::gone;
  return (p.revents & POLLIN) ? PeerLook::sent : PeerLook::quiet;
}

bool is_transport_error(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

std::optional<unsigned> head_error_status(const error_code& ec, bool expired, bool start_line_read,
                                          const boost::beast::flat_buffer& buffer) {
  if (expired) return 408;
  if (ec == bhttp::error::header_limit) return start_line_read ? 431 : 414;
  if (ec == bhttp::error::bad_version) {
    // A well-formed request line of another version (HTTP/2's preface, HTTP/9.9).
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto line = seen.substr(0, seen.find("\r\n"));
    const auto at = line.rfind(" HTTP/");
    if (at != std::string_view::npos && line.find(' ') < at) return 505;
  }
  if (is_transport_error(ec)) return std::nullopt;
  return 400;
}

rt::Task<BodyRead> read_body_some(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  bhttp::basic_parser<true>& parser, Watchdog& watchdog, BodyPace& pace,
                                  std::size_t trailer_limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kReadSize = 64 * 1024;
  BodyRead out;
  parser.eager(true);
  std::size_t room = kReadSize;
  bool parse = buffer.size() > 0;
  for (;;) {
    if (parse) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // A trailer field longer than a message can hold.
        out.refused = FramingRefusal{431, "trailer section too large"};
        co_return out;
      }
      buffer.consume(used);
      if (ec != bhttp::error::need_more) {
        out.ec = ec;
        co_return out;
      }
      room = kReadSize;
      if (parser.chunked() && buffer.size() > 0) {
        const std::string_view unparsed(static_cast<const char*>(buffer.data().data()), buffer.size());
        ChunkFraming framing = chunk_framing(unparsed, trailer_limit);
        if (framing.refusal) {
          out.refused = framing.refusal;
          co_return out;
        }
        room = std::min(room, framing.room);
      }
    }
    error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (socket.non_blocking()) n = socket.read_some(buffer.prepare(room), ec);
    if (ec == asio::error::would_block) {
      const auto wait = pace.next_wait();
      if (wait.count() <= 0) {
        out.late = true;
        co_return out;
      }
      watchdog.arm(wait);
      const auto began = Clock::now();
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      watchdog.disarm();
      pace.record(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began), 0);
      if (wait_ec) {
        out.ec = wait_ec;
        out.late = watchdog.expired();
        co_return out;
      }
      if (!socket.non_blocking()) n = socket.read_some(buffer.prepare(room), ec);  // ready: returns at once
      else {
        parse = false;
        continue;
      }
    }
    if (ec == asio::error::eof) {
      out.ec = bhttp::error::partial_message;  // the body was not complete
      co_return out;
    }
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    buffer.commit(n);
    pace.record(std::chrono::milliseconds(0), n);
    parse = true;
  }
}

// Writes a final answer and ends the sending side. Unread input is read off first (without
// waiting) so that closing sends an orderly end instead of a reset that could destroy the
// answer in the peer's buffers.
rt::Task<void> answer_and_close(tcp::socket& socket, unsigned status, std::string_view message) {
  const std::string text = closing_answer(status, message);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  error_code ignored;
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 64; ++i) {
    error_code avail_ec;
    if (socket.available(avail_ec) == 0 || avail_ec) break;
    socket.read_some(asio::buffer(scratch), avail_ec);
    if (avail_ec) break;
  }
}

}  // namespace vq::http::detail
