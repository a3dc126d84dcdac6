#include "open/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <exception>
#include <map>
#include <variant>

#include "common/error.hpp"
#include "common/log/log.hpp"

namespace vq::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "velquined_open::http::server";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---- listener ----

class HttpListenerImpl {
 public:
  explicit HttpListenerImpl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<HttpListenerImpl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

HttpListener HttpListener::bind(const std::string& host, std::uint16_t port) {
  auto ex = rt::Runtime::current().executor();
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) throw BindError(ec.message());
  if (results.empty()) throw BindError("no address resolved for " + host);
  error_code last;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    // As usual for servers on Unix: a port left in TIME_WAIT can be bound again at once.
    error_code ignored;
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor.bind(ep, last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return HttpListener(std::make_unique<HttpListenerImpl>(std::move(acceptor)));
  }
  throw BindError(last.message());
}

std::string HttpListener::address() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().to_string();
}

std::uint16_t HttpListener::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string HttpListener::bound_addr() const {
  error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  const std::string ip = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

// ---- server ----

class HttpServerImpl {
 public:
  explicit HttpServerImpl(HttpServer::Options o) : options(o) {}

  HttpServer::Options options;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)

  rt::Task<Response> dispatch(Request req) const {
    auto it = routes.find({req.method, req.path});
    if (it == routes.end()) {
      const bool path_known = std::any_of(routes.begin(), routes.end(),
                                          [&](const auto& r) { return r.first.second == req.path; });
      co_return path_known ? Response::text(405, "Method Not Allowed") : Response::text(404, "Not Found");
    }
    const Handler& handler = it->second;
    std::string what;
    try {
      co_return co_await handler(std::move(req));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      what = e.what();
    }
    const HttpErrorClass cls = classify_http_error(what);
    log::error(kLogTarget, "http handler failed", {{"error", what}});
    co_return Response::json(cls.status, rest_error_body(cls.code, what));
  }
};

namespace {

Request to_request(bhttp::request<bhttp::string_body>&& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : msg) {
    r.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  r.body = std::move(msg.body());
  return r;
}

bhttp::response<bhttp::string_body> to_message(Response&& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  out.set(bhttp::field::content_type, res.content_type);
  for (auto& h : res.headers) out.insert(h.name, h.value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

rt::Task<void> serve_connection(std::shared_ptr<const HttpServerImpl> impl, tcp::socket socket,
                                rt::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle between requests: a stopping server closes the connection here.
      auto readable = socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      auto first = co_await (std::move(readable) || stop.cancelled());
      if (first.index() == 1) break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(impl->options.body_limit);
    auto [read_ec, read_n] = co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_n;
    if (read_ec == bhttp::error::body_limit) {
      auto refused = to_message(Response::text(413, "Payload Too Large"), parser.get().version(), false);
      co_await bhttp::async_write(socket, refused, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (read_ec) break;  // closed by the peer, reset or malformed: nothing more to serve
    const unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    Response res = co_await impl->dispatch(to_request(parser.release()));
    keep_alive = keep_alive && !stop.is_cancelled();
    auto out = to_message(std::move(res), version, keep_alive);
    auto [write_ec, write_n] = co_await bhttp::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    (void)write_n;
    if (write_ec || !keep_alive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> serve_listener(std::shared_ptr<const HttpServerImpl> impl, std::shared_ptr<HttpListenerImpl> listener,
                              rt::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<rt::JoinHandle<void>> connections;
  std::exception_ptr failure;
  try {
    for (;;) {
      auto accept = listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto next = co_await (std::move(accept) || stop.cancelled());
      if (next.index() == 1) break;
      auto& [ec, socket] = std::get<0>(next);
      if (ec) {
        // Typically out of file descriptors: keep serving, without spinning.
        log::warn(kLogTarget, "http accept failed", {{"error", ec.message()}});
        co_await rt::sleep(std::chrono::milliseconds(50));
        continue;
      }
      std::erase_if(connections, [](const auto& c) { return c.is_finished(); });
      connections.push_back(rt::spawn(serve_connection(impl, std::move(socket), stop)));
    }
    error_code ignored;
    listener->acceptor.close(ignored);
    for (auto& c : connections) {
      try {
        co_await c.join();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;  // this task is being aborted
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    for (auto& c : connections) c.abort();
    std::rethrow_exception(failure);
  }
}

}  // namespace

HttpServer::HttpServer() : HttpServer(Options{}) {}
HttpServer::HttpServer(Options options) : impl_(std::make_shared<HttpServerImpl>(options)) {}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

rt::Task<void> HttpServer::serve(HttpListener listener, rt::CancellationToken stop) const {
  std::shared_ptr<HttpListenerImpl> shared(std::move(listener.impl_));
  return serve_listener(impl_, std::move(shared), std::move(stop));
}

rt::Task<ClientResponse> http_get(std::string host, std::uint16_t port, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::connection, "close");
  co_await bhttp::async_write(socket, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(socket, buffer, res, asio::use_awaitable);
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace vq::http
