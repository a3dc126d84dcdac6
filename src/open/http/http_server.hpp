#pragma once
// The daemon's HTTP/1.1 server and the seed of its router: routes are registered by method and
// exact path; a handler takes the request and returns a response. The listener is bound first
// (so start-up can report a bind failure and print the bound address) and served afterwards.
//
// Graceful stop: when the `stop` token given to serve() is cancelled, the server closes its
// listener, closes idle connections, lets requests in progress finish and returns once every
// connection has ended. The caller bounds that drain (a deadline, then JoinHandle::abort());
// aborting serve() aborts every connection still open.
//
// Boost.Beast and Asio stay inside http_server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::http {

struct Header {
  std::string name;
  std::string value;
};

// One request, owned by the handler that receives it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // after "?", without it; empty when none
  std::vector<Header> headers;
  std::string body;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<Header> headers;
  std::string body;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);
};

using Handler = std::function<rt::Task<Response>(Request)>;

class HttpServerImpl;
class HttpListenerImpl;

// A bound TCP listener. Bind failures throw BindError carrying the operating system's message.
class HttpListener {
 public:
  class BindError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Resolves `host` (a literal address resolves to itself) and binds the first resolved
  // address that can be bound; throws BindError with the last error (or with "no address
  // resolved for <host>"). Blocking: call it on the blocking pool. Uses the current runtime.
  static HttpListener bind(const std::string& host, std::uint16_t port);

  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();

  // "127.0.0.1:8080", or "[::1]:8080" for IPv6.
  std::string bound_addr() const;
  // The bound IP address alone ("::1", no brackets) and port.
  std::string address() const;
  std::uint16_t port() const;

 private:
  friend class HttpServer;
  explicit HttpListener(std::unique_ptr<HttpListenerImpl> impl);
  std::unique_ptr<HttpListenerImpl> impl_;
};

class HttpServer {
 public:
  struct Options {
    std::size_t body_limit = 16 * 1024 * 1024;  // larger bodies are refused with 413
  };

  HttpServer();
  explicit HttpServer(Options options);

  // Registers `handler` for `method` and exact `path`; a later registration of the same pair
  // replaces the earlier one. Register before serving.
  void route(std::string method, std::string path, Handler handler);

  // Serves `listener` until `stop` is cancelled, then drains (see above). Accept errors do not
  // end the server. The routes are shared with the serving task.
  rt::Task<void> serve(HttpListener listener, rt::CancellationToken stop) const;

 private:
  std::shared_ptr<HttpServerImpl> impl_;
};

// A minimal client for the daemon's own probes: GET http://host:port/target.
struct ClientResponse {
  int status = 0;
  std::string body;
};
rt::Task<ClientResponse> http_get(std::string host, std::uint16_t port, std::string target);

}  // namespace vq::http
