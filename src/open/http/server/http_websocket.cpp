// The transport's side of an upgraded WebSocket connection.
//
// Beast allows one read and one write in flight at a time, all started from one strand. So
// the connection runs on the connection task's strand as three parts: a reader (the only
// caller of async_read; Beast answers pings and close frames while it reads), a writer (the
// only caller of async_write and async_close, draining a queue that the session fills), and
// the session itself. The session sees the connection only through the two queues, so it can
// be written like any task.
#include "common/log/log.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/router_message.hpp"
#include "open/http/server/write_batching_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace vq::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::server";
// Messages queued each way; a full queue makes the other side wait.
constexpr std::size_t kQueueDepth = 64;
// Bounds the opening and closing handshakes (a peer that never answers our close frame).
constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
// Bytes a connection gathers before its writer waits for the wire.
constexpr std::size_t kWriteHighWater = 64 * 1024;

using Ws = websocket::stream<WriteBatchingSocket>;

struct Outgoing {
  enum class Kind { text, close, peer_gone } kind = Kind::text;
  std::string data;
  websocket::close_code code = websocket::close_code::normal;
};

class QueuedWebSocket final : public WebSocket {
 public:
  QueuedWebSocket(rt::mpsc::Receiver<WsMessage> in, rt::mpsc::Sender<Outgoing> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  rt::Task<std::optional<WsMessage>> read() override { return in_.recv(); }

  rt::Task<bool> send_text(std::string text) override {
    if (closing_.load()) co_return false;
    Outgoing message{Outgoing::Kind::text, std::move(text)};
    // Room in the queue is the usual case: no wait, no frame for the send.
    switch (out_.try_send(std::move(message))) {
      case rt::mpsc::TrySend::sent: co_return true;
      case rt::mpsc::TrySend::closed: co_return false;
      case rt::mpsc::TrySend::full: break;
    }
    co_return co_await out_.send(std::move(message));
  }

  rt::Task<void> close() override {
    if (closing_.exchange(true)) co_return;
    Outgoing message{Outgoing::Kind::close, {}};
    co_await out_.send(std::move(message));
  }

 private:
  rt::mpsc::Receiver<WsMessage> in_;
  rt::mpsc::Sender<Outgoing> out_;
  std::atomic<bool> closing_{false};
};

void drop_connection(Ws& ws) {
  error_code ignored;
  ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().next_layer().close(ignored);
}

rt::Task<void> read_loop(std::shared_ptr<Ws> ws, rt::mpsc::Sender<WsMessage> in, rt::mpsc::Sender<Outgoing> out) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;  // closed by the peer (Beast has answered its close frame), timed out or failed
    WsMessage message{!ws->got_text(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    // Once the session is gone its messages are dropped, but reading goes on so that the
    // closing handshake completes.
    if (!in.is_closed()) co_await in.send(std::move(message));
  }
  in = {};  // the session's read() now ends
  Outgoing gone{Outgoing::Kind::peer_gone, {}};
  co_await out.send(std::move(gone));
}

// Text messages are framed here straight into the connection's gathered writes: all those
// queued go out in one system call (one Beast write per message would cost a call and a
// completion each). Close frames still go through Beast, which tracks the closing handshake.
rt::Task<void> write_loop(std::shared_ptr<Ws> ws, rt::mpsc::Receiver<Outgoing> out) {
  WriteBatchingSocket& wire = ws->next_layer();
  for (;;) {
    std::optional<Outgoing> next = out.try_recv();
    if (!next) {
      wire.flush();
      next = co_await out.recv();
    }
    if (!next || next->kind == Outgoing::Kind::peer_gone) break;
    if (next->kind == Outgoing::Kind::close) {
      auto [ec] = co_await ws->async_close(websocket::close_reason(next->code), asio::as_tuple(asio::use_awaitable));
      if (ec) drop_connection(*ws);
      break;
    }
    if (!ws->is_open() || !wire.append_text_frame(next->data)) {
      drop_connection(*ws);  // ends the reader too
      break;
    }
    if (wire.behind()) {
      // A slow peer: wait for the wire before framing more, so the queue fills and the
      // session's sends wait (and the event bus skips ahead for this client alone).
      wire.flush();
      auto [ec, n] = co_await wire.async_write_some(asio::const_buffer(), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        drop_connection(*ws);
        break;
      }
    }
  }
}

rt::Task<void> run_session(WebSocketSession session, std::shared_ptr<WebSocket> socket) {
  try {
    co_await session(std::move(socket));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kLogTarget, "websocket session failed", {{"error", e.what()}});
  }
}

// Runs the session until it ends or the server stops, then has the writer close the
// connection ("going away" when stopping).
rt::Task<void> drive_session(WebSocketSession session, std::shared_ptr<WebSocket> socket, rt::CancellationToken stop,
                             rt::mpsc::Sender<Outgoing> out) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (run_session(std::move(session), std::move(socket)) || stop.cancelled());
  Outgoing close{Outgoing::Kind::close, {},
                 ended.index() == 1 ? websocket::close_code::going_away : websocket::close_code::normal};
  co_await out.send(std::move(close));
}

}  // namespace

rt::Task<void> serve_websocket(tcp::socket socket, bhttp::request<bhttp::empty_body> upgrade,
                               WebSocketSession session, rt::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  // The socket moves onto this task's strand, so that Beast's own timer handlers are
  // serialised with the reader and the writer.
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return;
  const auto handle = socket.release(ec);
  if (ec) co_return;
  tcp::socket on_strand(co_await asio::this_coro::executor, protocol, handle);
  on_strand.set_option(tcp::no_delay(true), ec);

  auto ws = std::make_shared<Ws>(std::move(on_strand), kWriteHighWater);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  auto [accept_ec] = co_await ws->async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    drop_connection(*ws);
    co_return;
  }

  auto [in_tx, in_rx] = rt::mpsc::channel<WsMessage>(kQueueDepth);
  auto [out_tx, out_rx] = rt::mpsc::channel<Outgoing>(kQueueDepth);
  auto socket_for_session = std::make_shared<QueuedWebSocket>(std::move(in_rx), out_tx);
  auto reader = read_loop(ws, std::move(in_tx), out_tx);
  auto writer = write_loop(ws, std::move(out_rx));
  auto driver = drive_session(std::move(session), std::move(socket_for_session), std::move(stop), std::move(out_tx));
  co_await (std::move(reader) && std::move(writer) && std::move(driver));
  drop_connection(*ws);
}

}  // namespace vq::http::detail
