#pragma once
// The daemon's HTTP server: it reads each request, enforcing the body limit of the route it
// reaches while reading, and answers it through the Router (router.hpp). The listener is bound
// first (so start-up can report a bind failure and print the bound address) and served
// afterwards. A connection is HTTP/1.1 unless its first bytes are the HTTP/2 preface: HTTP/2
// over cleartext with prior knowledge (h2c) is served on the same listener through the same
// Router (http2_connection.hpp); an `Upgrade: h2c` request stays HTTP/1.1.
//
// Graceful stop: when the `stop` token given to serve() is cancelled, the server closes its
// listener, closes idle connections, lets requests in progress finish and returns once every
// connection has ended. The caller bounds that drain (a deadline, then JoinHandle::abort());
// aborting serve() aborts every connection still open.
//
// Boost.Beast and Asio stay inside http_server.cpp, nghttp2 inside http2_connection.cpp.
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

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

namespace vq::http {

class Router;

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
  // True when bound to a loopback address (127.0.0.0/8 or ::1).
  bool is_loopback() const;

 private:
  friend class HttpServer;
  explicit HttpListener(std::unique_ptr<HttpListenerImpl> impl);
  std::unique_ptr<HttpListenerImpl> impl_;
};

class HttpServer {
 public:
  struct Options {
    std::size_t header_limit = 64 * 1024;  // larger request heads are answered 431 (414 for the URL)
    // A connection that does not deliver a request head in time is answered 408 and closed;
    // so is one that stays silent after connecting. Kept short: heads arrive in one piece.
    std::chrono::milliseconds header_timeout{10'000};
    // An idle keep-alive connection is closed after this long.
    std::chrono::milliseconds idle_timeout{60'000};
    // The whole body of one request must arrive within this, if it keeps coming: a body that
    // stops advancing is cut (408) after `body_stall_timeout` without a byte, or once it falls
    // below `body_min_rate` bytes a second on average past its first `body_stall_timeout`.
    std::chrono::milliseconds body_timeout{120'000};
    std::chrono::milliseconds body_stall_timeout{10'000};
    std::size_t body_min_rate = 1024;
    // Open connections at once; past it a client gets 503 and is closed. 0: from the
    // open-file limit (server_limits.hpp).
    std::size_t max_connections = 0;
    // A connection whose pending answer cannot move this long is closed: on HTTP/2 the peer
    // keeps its receive window shut or reads nothing; on HTTP/1.1 it does not take a piece of
    // a streamed answer.
    std::chrono::milliseconds send_stall_timeout{20'000};
  };

  explicit HttpServer(std::shared_ptr<const Router> router);
  HttpServer(std::shared_ptr<const Router> router, Options options);

  // Serves `listener` until `stop` is cancelled, then drains (see above). Accept errors do not
  // end the server. The router is shared with the serving task.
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
