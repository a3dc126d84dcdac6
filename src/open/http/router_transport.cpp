#include "open/http/router_transport.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "open/http/router.hpp"

namespace vq::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

Request to_request(bhttp::request<bhttp::string_body>&& in, bool too_large) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  for (const auto& f : in) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(in.body());
  r.body_too_large = too_large;
  return r;
}

bhttp::response<bhttp::string_body> to_beast(Response&& res, bool head, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  // A HEAD answer keeps the length of the body it leaves out.
  if (!head || !out.has_content_length()) out.prepare_payload();
  return out;
}

// After a 413 the peer may still be sending the refused body; closing with unread data would
// reset the connection before the answer is read. Read and discard for a bounded time and amount.
rt::Task<void> drain_refused_body(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> scratch;
  std::size_t discarded = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (discarded < 64 * 1024 * 1024) {
    const std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    discarded += n;
  }
  stream.expires_never();
}

}  // namespace

rt::Task<void> serve_http_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                     ConnectionOptions options) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The limit depends on the route, known only with the head; a declared length is checked
    // below, a chunked body against the limit set before its chunks are read.
    parser.body_limit(boost::none);
    beast::error_code ec;
    stream.expires_after(options.read_timeout);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, timed out or malformed: nothing to answer to

    auto& head = parser.get();
    const std::size_t limit = router->body_limit(head.method_string(), head.target());
    bool too_large = false;
    if (const auto len = parser.content_length(); len && *len > limit) {
      too_large = true;  // refused from the head alone; the body is never read
    } else if (!parser.is_done()) {
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      parser.body_limit(limit);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    stream.expires_never();

    const unsigned version = head.version();
    const bool is_head = head.method() == bhttp::verb::head;
    const bool keep_alive = !too_large && head.keep_alive();
    Response res = co_await router->handle(to_request(parser.release(), too_large));
    auto out = to_beast(std::move(res), is_head, version, keep_alive);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (too_large) {
      co_await drain_refused_body(stream);
      break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace vq::http
