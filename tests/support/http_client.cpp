#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vq::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool HttpAnswer::has_header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return true;
  return false;
}

std::string HttpAnswer::header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

HttpAnswer http_call(std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});

  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  bool has_host = false;
  for (const auto& [k, v] : call.headers) has_host = has_host || lower(k) == "host";
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  req.set(http::field::connection, "close");
  req.body() = call.body;
  if (call.chunked)
    req.chunked(true);
  else if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
    req.prepare_payload();
  http::write(socket, req);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  do {  // interim answers (100 Continue) come before the final one
    http::response_parser<http::string_body> parser;
    parser.body_limit(256ull * 1024 * 1024);  // a history page of a turn of tens of megabytes
    parser.skip(call.method == "HEAD");
    http::read(socket, buffer, parser);
    res = parser.release();
  } while (res.result_int() / 100 == 1);

  HttpAnswer out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return out;
}

}  // namespace vq::test

