#include "open/http/server/http_server.hpp"

#include "common/util/os_error.hpp"
#include "common/log/log.hpp"
#include "common/net/send_progress.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/memory_trim.hpp"
#include "open/http/server/http2_connection.hpp"
#include "open/http/server/router.hpp"
#include "open/http/server/send_watch.hpp"
#include "open/http/server/server_guard.hpp"
#include "open/http/server/server_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vq::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "velquined_open::http::server";
// Connections taken at most per wake of the accept loop before it lets other work run.
constexpr std::size_t kAcceptRound = 64;

// A bind failure as the system's message ("<message> (os error N)"); other errors as they are.
std::string bind_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}
}  // namespace

namespace detail {
// http_websocket.cpp: completes the handshake of `upgrade` on the socket and runs `session`
// until the connection ends (or `stop` fires, which closes it with "going away"); a peer that
// takes nothing of what it was sent for `stall` is let go.
rt::Task<void> serve_websocket(tcp::socket socket, bhttp::request<bhttp::empty_body> upgrade,
                               WebSocketSession session, rt::CancellationToken stop, std::chrono::milliseconds stall);
}  // namespace detail

// ---- listener ----

class HttpListenerImpl {
 public:
  explicit HttpListenerImpl(tcp::acceptor a) : acceptor(std::move(a)), fence(bound_port(acceptor)) {}
  tcp::acceptor acceptor;
  // Sandboxed commands may not connect to the daemon's own API while it listens.
  process::FencedPort fence;

 private:
  static std::uint16_t bound_port(const tcp::acceptor& a) {
    error_code ec;
    return a.local_endpoint(ec).port();
  }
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
  if (ec) throw BindError(bind_error_text(ec));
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
  throw BindError(bind_error_text(last));
}

std::string HttpListener::address() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().to_string();
}

std::uint16_t HttpListener::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpListener::is_loopback() const {
  error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return !ec && ep.address().is_loopback();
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
  // Connections open at once that leave memory worth handing back when they have ended: even
  // idle ones hold buffers, an HTTP/2 engine and coroutine frames, spread over every thread's
  // allocator arena.
  static constexpr std::size_t kBurstConnections = 16;

  HttpServerImpl(std::shared_ptr<const Router> r, HttpServer::Options o) : router(std::move(r)), options(o) {}

  std::shared_ptr<const Router> router;
  HttpServer::Options options;
  mutable TrimAfterBurst connections{kBurstConnections};
};

namespace {

// The request as the router sees it, from its head; the body is added by the caller.
template <class Body>
Request request_of_head(const bhttp::request<Body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& field : msg) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  return r;
}

bhttp::response<bhttp::string_body> to_message(Response&& res, bool head, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  // One request at a time per connection: a shared body is copied here, once per answer written.
  out.body() = res.shared_body ? std::string(*res.shared_body) : std::move(res.body);
  out.keep_alive(keep_alive);
  // A HEAD answer keeps the length of the body it leaves out.
  if (!head || !out.has_content_length()) out.prepare_payload();
  return out;
}

// After a 413 the peer may still be sending the refused body; closing with unread data would
// reset the connection before the answer is read. Read and discard, bounded in amount; the
// caller bounds the time.
rt::Task<void> discard_input(tcp::socket& socket) {
  std::array<char, 64 * 1024> scratch;
  std::size_t discarded = 0;
  while (discarded < 64 * 1024 * 1024) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    discarded += n;
  }
}

// Returns once the peer has gone (end of stream or error). Data the peer sends meanwhile (a
// pipelined request) is left unread; the peer is then known to be there and this never returns.
// A readiness report can be stale (it may stand for bytes already read by the request's own
// reads), so only a peek that sees the end of the stream or an error counts as gone.
rt::Task<void> peer_gone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const detail::PeerLook seen = detail::look_at_peer(socket.native_handle());
    if (seen == detail::PeerLook::quiet) continue;
    if (seen == detail::PeerLook::gone) co_return;
    break;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

enum class StreamEnd { finished, stopped, failed };

// How long a handler runs before its connection is watched for the client hanging up: most
// answers are written sooner, so they never wait on their socket for it.
constexpr std::chrono::milliseconds kHangupWatchAfter{500};

// The least room a connection's buffer must have left for its idle wait to be a read into it.
constexpr std::size_t kIdleReadRoom = 512;

// Writes a piece of a streamed answer whole, or fails (operation_aborted) at once when the
// answer's producer aborts meanwhile: a client that left its queue untaken is not waited for on
// this piece either, and the connection is closed now rather than when the write stalls. The
// write itself has no time limit: a kernel whose send buffer is full wakes a writer only once
// half of it is taken, which a client reading a few KiB a second takes minutes to do; the watch
// raced with the whole body ends a client that takes nothing.
template <class Buffers>
rt::Task<error_code> write_piece(tcp::socket& socket, Buffers buffers, const rt::mpsc::Receiver<SharedText>& rx) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (asio::async_write(socket, std::move(buffers), asio::as_tuple(asio::use_awaitable)) ||
                         rx.closed_quietly());
  if (first.index() == 1) co_return asio::error::operation_aborted;
  co_return std::get<0>(std::get<0>(first));
}

// Hands the memory of a streamed answer that moved much back once it ends.
struct TrimAfterStream {
  std::uint64_t moved = 0;
  ~TrimAfterStream() {
    if (moved >= kTrimAfterBytes) release_freed_memory_soon();
  }
};

// Ends once the peer has taken nothing of what the kernel holds for it for `stall` (looked at
// each second); never otherwise, unless cancelled.
rt::Task<void> send_stalled(tcp::socket& socket, std::chrono::milliseconds stall) {
  return detail::watch_send(socket, {}, stall);
}

rt::Task<StreamEnd> write_stream_body(tcp::socket& socket, Response res, unsigned version, bool keep_alive,
                                      rt::CancellationToken stop);

// A streamed answer with chunked transfer coding (or, when its length is known, plainly under
// that Content-Length): the head, `res.body` as the first chunk, then each chunk as its
// producer sends it, each written (and so flushed) at once. The
// receiver is dropped as soon as the client is seen gone, which fails the producer's sends.
// A client that takes nothing of what the kernel holds for it for `stall` (seen by its
// acknowledgements and, on loopback, by what it reads; all it was sent may fit in the socket
// buffers, so no write waits on it), and a producer that aborts (its client does not keep up)
// end it as a failure: the connection is closed without the last chunk, so the client cannot
// take what it got for the whole answer.
// Every byte the client acknowledges is told to the producer, which judges the client by it.
rt::Task<StreamEnd> write_streamed(tcp::socket& socket, Response res, unsigned version, bool keep_alive,
                                   rt::CancellationToken stop, std::chrono::milliseconds stall) {
  using namespace asio::experimental::awaitable_operators;
  std::function<void()> progress = [note = res.stream->progress_note()] { note(); };
  // The watch ends only to end the stream, so the body's waits it cancels lose nothing kept.
  auto first = co_await (write_stream_body(socket, std::move(res), version, keep_alive, std::move(stop)) ||
                         detail::watch_send(socket, std::move(progress), stall));
  if (first.index() == 1) co_return StreamEnd::failed;
  co_return std::get<0>(first);
}

rt::Task<StreamEnd> write_stream_body(tcp::socket& socket, Response res, unsigned version, bool keep_alive,
                                      rt::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<rt::mpsc::Receiver<SharedText>> rx(std::move(*res.stream));
  res.stream.reset();
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
  for (const auto& [name, value] : res.headers) {
    if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding")) continue;
    head.insert(name, value);
  }
  head.keep_alive(keep_alive);
  const std::optional<std::uint64_t> length = res.stream_length;
  if (length)
    head.content_length(*length);
  else
    head.chunked(true);
  std::uint64_t sent = 0;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small chunks go out at once
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  auto [head_ec, head_n] = co_await bhttp::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable));
  (void)head_n;
  if (head_ec) co_return StreamEnd::failed;

  // A shared text (a body built once, an event's frame) is referred to while it is written.
  std::optional<SharedText> chunk;
  if (res.shared_body && !res.shared_body->empty())
    chunk = SharedText(std::move(res.shared_body));
  else if (!res.body.empty())
    chunk = SharedText(std::move(res.body));
  TrimAfterStream trim;
  for (;;) {
    if (!chunk) chunk = rx->try_recv();
    if (!chunk) {
      auto next = co_await (rx->recv() || stop.cancelled_quietly() || peer_gone(socket));
      // The stop wait ends first without a stop only when this whole wait is being cancelled,
      // which ends the stream as the client's going does.
      if (next.index() == 2 || (next.index() == 1 && !std::get<1>(next))) co_return StreamEnd::failed;
      if (next.index() == 0) chunk = std::move(std::get<0>(next));
      if (!chunk && rx->aborted()) co_return StreamEnd::failed;
      if (!chunk) {  // every sender is gone, or the server is stopping
        rx.reset();
        if (length) co_return sent == *length && next.index() == 0 ? StreamEnd::finished : StreamEnd::failed;
        auto [end_ec, end_n] =
            co_await asio::async_write(socket, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        (void)end_n;
        if (end_ec) co_return StreamEnd::failed;
        co_return next.index() == 1 ? StreamEnd::stopped : StreamEnd::finished;
      }
    }
    SharedText data = std::move(*chunk);
    chunk.reset();
    std::string_view text = data.view();
    if (text.empty()) continue;  // an empty chunk would end the body
    trim.moved += text.size();
    if (length) {
      // Never more than announced: the rest would be read as the next response.
      const bool over = text.size() > *length - sent;
      if (over) text = text.substr(0, static_cast<std::size_t>(*length - sent));
      const error_code ec = co_await write_piece(socket, asio::buffer(text.data(), text.size()), *rx);
      if (!ec) sent += text.size();
      if (ec || over) co_return StreamEnd::failed;
      rx->release_taken();  // written: the kernel holds it now, not this answer
      continue;
    }
    auto piece = bhttp::make_chunk(asio::buffer(text.data(), text.size()));
    const error_code ec = co_await write_piece(socket, std::move(piece), *rx);
    if (ec) co_return StreamEnd::failed;
    data = SharedText();
    rx->release_taken();  // written: the kernel holds it now, not this answer
  }
}

// A body read whole for a route that needs no token takes its size (declared, else the route's
// limit) from the daemon's budget of such bodies, shared with HTTP/2, until it has been read:
// anyone who reaches the port may send these. `refused`: the budget is spent.
struct TokenlessTicket {
  bool refused = false;
  std::optional<BodyAllowance::Ticket> ticket;
};
TokenlessTicket tokenless_ticket(const Router& router, const Request& head, boost::optional<std::uint64_t> declared,
                                 std::size_t limit) {
  TokenlessTicket out;
  if (!router.needs_no_token(head)) return out;
  auto ticket = tokenless_body_allowance().take(
      static_cast<std::size_t>(std::min<std::uint64_t>(declared.value_or(limit), limit)));
  if (ticket)
    out.ticket.emplace(std::move(*ticket));
  else
    out.refused = true;
  return out;
}

using detail::answer_and_close;
using detail::BodyRead;
using detail::read_body_some;
using detail::head_error_status;
using detail::is_transport_error;
using detail::Watchdog;

// The body of a streamed route, read from the socket piece by piece while the handler runs.
// It lives on the connection's strand like the handler; `detach` ends it when the handler has
// answered, so a reader kept longer only fails.
class SocketBodyReader final : public BodyReader {
 public:
  SocketBodyReader(tcp::socket& socket, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>&& head,
                   std::size_t limit, Watchdog& watchdog, BodyPace pace, std::size_t trailer_limit)
      : socket_(&socket), buffer_(&buffer), parser_(std::move(head)), limit_(limit), watchdog_(&watchdog), pace_(pace),
        trailer_limit_(trailer_limit) {
    // Counted here rather than by the parser, which refuses a chunk that would cross the limit
    // as soon as its size is read: the handler gets every byte up to the limit first.
    parser_.body_limit(boost::none);
    parser_.on_chunk_header(detail::chunk_extension_check);
  }

  rt::Task<std::optional<std::string>> read() override {
    if (failure_) throw *failure_;
    if (!socket_) throw BodyReadError(400, "the request has been answered");
    std::string piece(kChunk, '\0');
    std::size_t got = 0;
    // Beast reads no more than the buffer's spare capacity (at least 512 bytes): without room,
    // a fast upload would arrive in pieces of a few hundred bytes.
    if (buffer_->capacity() < kChunk) buffer_->reserve(kChunk);
    while (got == 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      body.more = true;
      auto reading = read_body_some(*socket_, *buffer_, parser_, *watchdog_, pace_, trailer_limit_);
      BodyRead step = co_await std::move(reading);
      got = piece.size() - body.size;
      if (step.ec == bhttp::error::need_buffer) step.ec = {};
      if (step.refused) {
        failure_ = BodyReadError(step.refused->status, std::string(step.refused->message));
        throw *failure_;
      }
      if (step.late) {
        failure_ = BodyReadError(408, "request body not received in time");
        throw *failure_;
      }
      if (step.ec) {
        failure_ = BodyReadError(400, is_transport_error(step.ec) ? "the client went away" : "malformed request body");
        throw *failure_;
      }
    }
    if (got > limit_ - read_) {
      got = limit_ - read_;
      failure_ = BodyReadError::too_large(limit_);
      if (got == 0) throw *failure_;
    }
    read_ += got;
    if (got == 0) co_return std::nullopt;
    piece.resize(got);
    co_return piece;
  }
  std::size_t limit() const noexcept override { return limit_; }

  // Ends reading; true when the whole body had been read (the connection can carry on).
  bool detach() {
    if (socket_) watchdog_->disarm();  // a read cut short by the handler's time-out left it armed
    socket_ = nullptr;
    return !failure_ && parser_.is_done();
  }

 private:
  tcp::socket* socket_;
  beast::flat_buffer* buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::size_t limit_;
  Watchdog* watchdog_;
  BodyPace pace_;
  std::size_t trailer_limit_;
  std::size_t read_ = 0;  // body bytes handed out
  std::optional<BodyReadError> failure_;
};

// Where a connection stands, shared with the listener. On stop the listener closes idle
// connections; whichever side first moves the phase away from `idle` decides, so a request
// that has begun is never cut and no per-request race against the stop token is needed.
struct ConnectionState {
  static constexpr int busy = 0, idle = 1, closing = 2;
  std::atomic<int> phase{busy};
};

struct Connection {
  rt::JoinHandle<void> task;
  std::shared_ptr<ConnectionState> state;
};

// The connections of one listener that have not ended. Each removes itself as it ends, so that
// what it leaves behind (its task's handle and state) goes with it rather than at the next accept,
// which may be long after a burst of connections ended.
class LiveConnections {
 public:
  // Makes a place for a connection about to start; its id.
  std::uint64_t add(std::shared_ptr<ConnectionState> state) {
    std::lock_guard lk(mu_);
    live_.emplace(++last_id_, Connection{{}, std::move(state)});
    return last_id_;
  }
  // Gives the connection its task, unless it has ended already.
  void started(std::uint64_t id, rt::JoinHandle<void> task) {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(id); it != live_.end()) it->second.task = std::move(task);
  }
  void ended(std::uint64_t id) {
    std::optional<Connection> gone;  // let go of after the lock
    std::lock_guard lk(mu_);
    if (auto it = live_.find(id); it != live_.end()) {
      gone.emplace(std::move(it->second));
      live_.erase(it);
    }
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return live_.size();
  }
  std::vector<Connection> list() const {
    std::lock_guard lk(mu_);
    std::vector<Connection> out;
    out.reserve(live_.size());
    for (const auto& [id, c] : live_) out.push_back(c);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, Connection> live_;
};

// Runs a REST handler within the request's own task (the connection's), under the connection's
// watchdog: arming moves the deadline the watchdog already keeps, so a request starts no timer and
// no task of its own. A deadline that passes emits the connection's cancellation (`cancel`, see
// run_connection), which reaches what the handler waits for; the task then goes on to answer
// the time-out. The server's abort of the connection reaches the handler the same way.
rt::Task<std::optional<Response>> run_watched(Watchdog* watchdog, asio::cancellation_signal* cancel,
                                              std::chrono::steady_clock::duration limit, rt::Task<Response> task) {
  watchdog->arm(std::chrono::duration_cast<std::chrono::milliseconds>(limit), cancel);
  std::exception_ptr failure;
  std::optional<Response> out;
  try {
    out.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  watchdog->disarm();
  if (watchdog->expired()) {
    // What was cancelled is the handler only: the time-out answer and the connection go on.
    co_await asio::this_coro::reset_cancellation_state();
    co_return std::nullopt;
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(out);
}

class WatchdogDeadline final : public RequestDeadline {
 public:
  WatchdogDeadline(Watchdog& watchdog, asio::cancellation_signal& cancel) : watchdog_(&watchdog), cancel_(&cancel) {}
  rt::Task<std::optional<Response>> run(std::chrono::steady_clock::duration limit, rt::Task<Response> task) override {
    return run_watched(watchdog_, cancel_, limit, std::move(task));
  }

 private:
  Watchdog* watchdog_;
  asio::cancellation_signal* cancel_;
};

// Parses what the socket already holds with `read` (a synchronous read on the non-blocking
// socket), without waiting: a request usually arrives whole with its wake-up, and an
// asynchronous read that completes at once still costs a hand-off to another runtime thread.
// would_block when more must come; the parser keeps what it took and the asynchronous read goes on.
template <class Read>
error_code read_arrived(tcp::socket& socket, Read read) {
  error_code ec;
  if (!socket.non_blocking()) return asio::error::would_block;
  read(ec);
  return ec;
}

// `cancel` is the parent of this task's cancellation (run_connection): emitting it cancels what the
// task waits for at that moment.
rt::Task<void> serve_connection(std::shared_ptr<const HttpServerImpl> impl, tcp::socket socket,
                                rt::CancellationToken stop, std::shared_ptr<ConnectionState> state,
                                std::shared_ptr<asio::cancellation_signal> cancel) {
  const Router& router = *impl->router;
  const auto& opts = impl->options;
  beast::flat_buffer buffer;
  Watchdog watchdog(co_await asio::this_coro::executor, socket);
  WatchdogDeadline deadline(watchdog, *cancel);
  std::string peer;
  {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
    // Reads of what already arrived never wait (see read_arrived); asynchronous operations are
    // not affected.
    socket.non_blocking(true, ec);
  }
  bool first = true;
  bool after_stream = false;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle between requests: a stopping server closes the connection here, and so does a
      // client that keeps it open without asking anything.
      state->phase.store(ConnectionState::idle);
      if (stop.is_cancelled()) break;
      watchdog.arm(first ? opts.header_timeout : opts.idle_timeout);
      error_code wait_ec;
      if (std::exchange(after_stream, false) && net::unsent_bytes(socket.native_handle()) > 0) {
        // What a streamed answer left in the kernel is still untaken: a client that takes
        // none of it is not kept for the idle time either.
        using namespace asio::experimental::awaitable_operators;
        auto either = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                                send_stalled(socket, opts.send_stall_timeout));
        wait_ec = either.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(either));
      } else if (buffer.capacity() - buffer.size() >= kIdleReadRoom) {
        // A kept-alive connection reads its next request into the room the last one left: unlike
        // a readiness wait, a read costs no change of the poller's registration per request.
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(buffer.capacity() - buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        wait_ec = ec;
      } else {
        // Nothing is held for a connection that has asked nothing yet.
        std::tie(wait_ec) =
            co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      }
      watchdog.disarm();
      int expected = ConnectionState::idle;
      if (!state->phase.compare_exchange_strong(expected, ConnectionState::busy)) break;  // being closed
      if (wait_ec) break;
    }
    const bool opening = std::exchange(first, false);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    // The limit depends on the route, known once the head is read: a declared length is
    // checked against it below, a chunked body while its chunks are read.
    parser.body_limit(boost::none);
    error_code head_ec = read_arrived(socket, [&](error_code& ec) { bhttp::read_header(socket, buffer, parser, ec); });
    if (head_ec == asio::error::would_block) {
      watchdog.arm(opts.header_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      head_ec = ec;
      watchdog.disarm();
    }
    if (head_ec) {
      if (opening && head_ec == bhttp::error::bad_version) {
        // HTTP/2 with prior knowledge: the preface's request line is no HTTP/1.x version. The
        // bytes read so far go to the HTTP/2 connection, which checks the rest of the preface.
        const std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (detail::opens_http2(received)) {
          co_await detail::serve_http2(std::move(socket), received, impl->router, opts, stop, peer);
          co_return;
        }
      }
      if (auto status = head_error_status(head_ec, watchdog.expired(), !parser.get().target().empty(), buffer))
        co_await answer_and_close(socket, *status, *status == 408 ? "request head not received in time" : "malformed request");
      break;
    }

    auto& head = parser.get();
    const auto host_fields = static_cast<std::size_t>(std::distance(head.equal_range(bhttp::field::host).first,
                                                                    head.equal_range(bhttp::field::host).second));
    if (auto status = head_refusal(head.version(), host_fields)) {
      co_await answer_and_close(socket, *status, *status == 505 ? "only HTTP/1.0 and HTTP/1.1 are served" : "exactly one Host header is required");
      break;
    }
    {
      std::vector<std::string_view> codings;
      for (auto [it, end] = head.equal_range(bhttp::field::transfer_encoding); it != end; ++it)
        codings.push_back(it->value());
      const bool has_length = head.find(bhttp::field::content_length) != head.end();
      if (auto refused = transfer_coding_refusal(head.version(), codings, has_length)) {
        co_await answer_and_close(socket, refused->status, refused->message);
        break;
      }
    }
    const Router::BodyPolicy body = router.body_policy(head.method_string(), head.target());
    const auto request_start = std::chrono::steady_clock::now();
    Request req = request_of_head(head);
    req.peer = peer;
    const unsigned version = head.version();
    const bool is_head = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    std::optional<bhttp::request<bhttp::empty_body>> upgrade;
    if (beast::websocket::is_upgrade(head)) upgrade.emplace(head.base());
    bool too_large = false;
    bool unread = false;  // refused from the head alone, the body left unread
    bool large = false;
    std::shared_ptr<SocketBodyReader> streamed;
    if (const auto len = parser.content_length(); len && *len > body.limit) {
      too_large = true;  // refused from the head alone; the body is never read
    } else if (!parser.is_done() && router.refused_without_body(req)) {
      unread = true;
    } else if (!parser.is_done()) {
      // A body read before its handler counts against the handler's time limit.
      const auto body_time = body.time_limit && !body.streamed
                                 ? std::min(opts.body_timeout, std::chrono::ceil<std::chrono::milliseconds>(*body.time_limit))
                                 : opts.body_timeout;
      BodyPace pace(body_time, opts.body_stall_timeout, opts.body_min_rate);
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
        auto [ec, n] = co_await bhttp::async_write(socket, go_on, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
      if (body.streamed) {
        streamed = std::make_shared<SocketBodyReader>(socket, buffer, std::move(parser), body.limit, watchdog, pace,
                                                      opts.header_limit);
        req.body_reader = streamed;
      } else {
        auto tokenless = tokenless_ticket(router, req, parser.content_length(), body.limit);
        if (tokenless.refused) {
          co_await answer_and_close(socket, 503, "too many request bodies in progress");
          break;
        }
        parser.body_limit(body.limit);
        parser.on_chunk_header(detail::chunk_extension_check);
        BodyRead step;
        while (!parser.is_done() && !step.ec && !step.refused && !step.late) {
          auto reading = read_body_some(socket, buffer, parser, watchdog, pace, opts.header_limit);
          step = co_await std::move(reading);
        }
        const auto elapsed = std::chrono::steady_clock::now() - request_start;
        if (step.ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (step.late && body.time_limit && elapsed >= *body.time_limit) {
          // Past the time limit before the body was whole: the router answers its time-out,
          // and the rest of the body is never read.
          unread = true;
          req.arrival = elapsed;
        } else if (step.refused || step.late || step.ec) {
          // Framing past its bounds is answered before any more is read.
          if (step.refused)
            co_await answer_and_close(socket, step.refused->status, step.refused->message);
          else if (step.late)
            co_await answer_and_close(socket, 408, "request body not received in time");
          else if (!is_transport_error(step.ec))
            co_await answer_and_close(socket, 400, "malformed request body");
          break;
        }
        if (!unread) {
          req.body = std::move(parser.get().body());
          req.arrival = elapsed;
        }
        large = req.body.size() >= kTrimAfterBytes;
      }
    }
    if (too_large || unread) {
      keep_alive = false;
      upgrade.reset();
    }
    req.body_too_large = too_large;
    // A streamed body's reads arm the watchdog themselves: such a handler keeps its own timer.
    if (!streamed) req.deadline = &deadline;
    // A client that hangs up while its handler works ends the work, as a passed deadline does.
    watchdog.watch_peer(kHangupWatchAfter, cancel.get());
    std::optional<Response> answered;
    try {
      answered.emplace(co_await router.handle(std::move(req)));
    } catch (...) {
      if (!watchdog.hung_up()) throw;
    }
    watchdog.unwatch_peer();
    // A body the handler left unread (it answered early, or reading failed) cannot be skipped
    // reliably: the connection ends after the answer, as after a refused body.
    const bool body_left = streamed && !streamed->detach();
    streamed.reset();
    if (watchdog.hung_up()) break;  // no one is left to answer
    Response res = std::move(*answered);
    if (body_left) keep_alive = false;
    // A refused upgrade leaves the client nothing to say on this connection.
    keep_alive = keep_alive && !stop.is_cancelled() && !(upgrade && res.status != 101);
    if (res.websocket) {
      if (res.status == 101 && upgrade && !stop.is_cancelled()) {
        co_await detail::serve_websocket(std::move(socket), std::move(*upgrade), std::move(res.websocket), stop,
                                         opts.send_stall_timeout);
        co_return;
      }
      // Nothing to upgrade (or the server is stopping): the session cannot run.
      if (res.status == 101) res = empty_response(stop.is_cancelled() ? 503 : 400);
      res.websocket = nullptr;
    }
    // No field a handler built from stored or caller text may split the head.
    refuse_unwritable_head(res);
    if (res.stream && !is_head) {
      const StreamEnd end =
          co_await write_streamed(socket, std::move(res), version, keep_alive, stop, opts.send_stall_timeout);
      if (end != StreamEnd::finished || !keep_alive || stop.is_cancelled()) break;
      after_stream = true;
      continue;
    }
    res.stream.reset();
    auto out = to_message(std::move(res), is_head, version, keep_alive);
    auto [write_ec, write_n] = co_await bhttp::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    (void)write_n;
    // The request and its answer are gone now: hand the memory of a large body back to the
    // system, or an idle daemon keeps the peak of its busiest moment.
    if (large) release_freed_memory();
    if (write_ec) break;
    if (too_large || unread || body_left) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await rt::timeout(std::chrono::seconds(5), discard_input(socket));
      break;
    }
    if (!keep_alive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// A connection's task. Its handlers run within it rather than in tasks of their own, so a handler
// past its deadline is cancelled through a signal the connection owns: the one its serving
// coroutine hangs from. The server's abort (this task's own cancellation) is passed on to it.
// One hand-off per connection instead of one per request.
rt::Task<void> run_connection(std::shared_ptr<const HttpServerImpl> impl, tcp::socket socket, rt::CancellationToken stop,
                              std::shared_ptr<ConnectionState> state, std::shared_ptr<LiveConnections> live,
                              std::uint64_t id) {
  // Counted while it runs, so that a burst of connections hands its memory back once it is over.
  struct Counted {
    std::shared_ptr<const HttpServerImpl> server;
    std::shared_ptr<LiveConnections> live;
    std::uint64_t id;
    ~Counted() {
      live->ended(id);
      server->connections.ended();
    }
  };
  impl->connections.started();
  const Counted counted{impl, std::move(live), id};
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) outer.assign([cancel](asio::cancellation_type type) { cancel->emit(type); });
  auto ex = co_await asio::this_coro::executor;
  // Named before the co_await: GCC 12 destroys temporaries made inside one twice.
  auto token = asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable));
  auto serving = asio::co_spawn(ex, serve_connection(std::move(impl), std::move(socket), std::move(stop),
                                                     std::move(state), cancel),
                                token);
  std::tuple<std::exception_ptr> out = co_await std::move(serving);
  if (outer.is_connected()) outer.clear();
  if (std::get<0>(out)) std::rethrow_exception(std::get<0>(out));
}

// Connections refused at the cap (HTTP/1.1 and HTTP/2 alike, before either is known) are said in
// the log at most once a minute with how many since the last line (CapRefusals), so that the 503s
// clients get have a cause on record. `refused`: this connection is; else it is taken.
void note_cap(CapRefusals& refusals, std::size_t cap, bool refused) {
  if (const std::uint64_t n = refusals.note(std::chrono::steady_clock::now(), refused))
    log::warn(kLogTarget, "http connection cap reached, connections refused with 503",
              {{"cap", static_cast<std::uint64_t>(cap)}, {"refused", n}});
}

rt::Task<void> serve_listener(std::shared_ptr<const HttpServerImpl> impl, std::shared_ptr<HttpListenerImpl> listener,
                              rt::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  auto connections = std::make_shared<LiveConnections>();
  std::exception_ptr failure;
  const std::size_t cap = impl->options.max_connections ? impl->options.max_connections : default_connection_cap();
  RateLimitedLog accept_log(std::chrono::seconds(10));
  CapRefusals cap_refusals(std::chrono::minutes(1));
  try {
    // The round's further accepts are tried without waiting: none waiting ends the round.
    error_code blocking_ec;
    listener->acceptor.non_blocking(true, blocking_ec);
    for (;;) {
      auto accept = listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto next = co_await (std::move(accept) || stop.cancelled_quietly());
      if (next.index() == 1) {
        if (!std::get<1>(next)) rt::throw_cancellation();  // this wait is being cancelled
        break;
      }
      auto& [first_ec, first] = std::get<0>(next);
      error_code ec = first_ec;
      std::optional<tcp::socket> socket;
      if (!ec) socket.emplace(std::move(first));
      // Each wake takes every connection already waiting (up to a round's worth), not one: an
      // accept's completion waits its turn behind all the work the runtime has queued, so
      // taking one per wake lets a burst of connections queue in the kernel for as long as
      // that work takes, and a client waits there before its first request is even read.
      for (std::size_t taken = 0; socket; ++taken) {
        if (connections->size() >= cap) {
          // Past the cap the client is told at once instead of holding a descriptor.
          note_cap(cap_refusals, cap, true);
          co_await answer_and_close(*socket, 503, "too many open connections");
        } else {
          note_cap(cap_refusals, cap, false);
          auto state = std::make_shared<ConnectionState>();
          const std::uint64_t id = connections->add(state);
          connections->started(id, rt::spawn(run_connection(impl, std::move(*socket), stop, state, connections, id)));
        }
        socket.reset();
        if (taken + 1 >= kAcceptRound || stop.is_cancelled()) break;
        tcp::socket more = listener->acceptor.accept(ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec.clear();
          break;
        }
        if (!ec) socket.emplace(std::move(more));
      }
      if (ec) {
        // Typically out of file descriptors: keep serving, without spinning or flooding the log.
        std::uint64_t suppressed = 0;
        if (accept_log.allow(std::chrono::steady_clock::now(), suppressed))
          log::warn(kLogTarget, "http accept failed", {{"error", ec.message()}, {"suppressed", suppressed}});
        co_await rt::sleep(std::chrono::milliseconds(50));
        continue;
      }
    }
    error_code ignored;
    listener->acceptor.close(ignored);
    const std::vector<Connection> open = connections->list();
    for (const auto& c : open) {
      int expected = ConnectionState::idle;
      if (c.state->phase.compare_exchange_strong(expected, ConnectionState::closing)) c.task.abort();
    }
    for (const auto& c : open) {
      try {
        co_await c.task.join();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;  // this task is being aborted
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    for (const auto& c : connections->list()) c.task.abort();
    std::rethrow_exception(failure);
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<const Router> router) : HttpServer(std::move(router), Options{}) {}
HttpServer::HttpServer(std::shared_ptr<const Router> router, Options options)
    : impl_(std::make_shared<HttpServerImpl>(std::move(router), options)) {}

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
