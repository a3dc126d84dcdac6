#include "open/http/server/server_guard.hpp"

#include "open/http/server/server_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <string>

namespace vq::http::detail {

namespace bhttp = boost::beast::http;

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
