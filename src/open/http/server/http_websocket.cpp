// The transport's side of an upgraded WebSocket connection.
//
// Beast allows one read and one write in flight at a time, all started from one strand. So
// the connection runs on the connection task's strand as three parts: a reader (the only
// caller of async_read; Beast answers pings and close frames while it reads), a writer (the
// only caller of async_close and the only one framing messages, draining the streamed answer
// the session hands over), and the session itself. The session sees the connection only
// through a queue of what the peer sends and that answer, so it can be written like any task.
#include "common/log/log.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/router_message.hpp"
#include "open/http/server/send_watch.hpp"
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
#include <deque>
#include <exception>
#include <functional>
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
// Messages queued from the peer; a full queue makes the reader wait.
constexpr std::size_t kQueueDepth = 64;
// Bounds the opening and closing handshakes (a peer that never answers our close frame, or
// never takes what is ahead of it).
constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
// Bytes a connection gathers before its writer waits for the wire.
constexpr std::size_t kWriteHighWater = 64 * 1024;

using Ws = websocket::stream<WriteBatchingSocket>;
using Messages = rt::mpsc::Receiver<SharedText>;
// What the session hands the writer: its messages, or none when it refuses the answer.
using Handover = std::optional<Messages>;

// What the parts of one connection share: the writer's word to close, and how.
struct Link {
  rt::CancellationToken ending;  // the peer went, or the server stops
  bool peer_gone = false;
};

class QueuedWebSocket final : public WebSocket {
 public:
  QueuedWebSocket(rt::mpsc::Receiver<WsMessage> in, rt::oneshot::Sender<Handover> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  rt::Task<std::optional<WsMessage>> read() override { return in_.recv(); }
  void send_stream(Messages messages) override { out_.send(Handover(std::move(messages))); }
  void refuse_stream() override { out_.send(Handover()); }

 private:
  rt::mpsc::Receiver<WsMessage> in_;
  rt::oneshot::Sender<Handover> out_;
};

void drop_connection(Ws& ws) {
  error_code ignored;
  ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().next_layer().close(ignored);
}

rt::Task<void> read_loop(std::shared_ptr<Ws> ws, rt::mpsc::Sender<WsMessage> in, std::shared_ptr<Link> link) {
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
  link->peer_gone = true;
  link->ending.cancel();
}

// How the writer ends: with a close frame of this code, or (none) by dropping the connection.
using Ending = std::optional<websocket::close_reason>;

// Writes the session's messages as they come until they end. Text messages are framed here
// straight into the connection's gathered writes: all those queued go out in one system call
// (one Beast write per message would cost a call and a completion each). The writer waits for
// the wire once the whole backlog (on the wire and gathered) reaches the high-water mark, so
// what a connection holds beyond its channel stays bounded, and its channel's producer sees a
// slow client through the progress the watch reports.
rt::Task<Ending> write_messages(std::shared_ptr<Ws> ws, Messages& messages, std::shared_ptr<Link> link) {
  using namespace asio::experimental::awaitable_operators;
  WriteBatchingSocket& wire = ws->next_layer();
  const rt::CancellationToken ending = link->ending;
  // Every message stays counted against its channel's bound and the daemon's budget of streamed
  // answers until the wire has taken its frame: a slow client's gathered frames are what the
  // daemon holds for it.
  messages.keep_taken();
  auto frame_ends = std::make_shared<std::deque<std::uint64_t>>();
  wire.on_written([frame_ends, release = messages.kept_release()](std::uint64_t written) {
    std::size_t done = 0;
    for (; !frame_ends->empty() && frame_ends->front() <= written; ++done) frame_ends->pop_front();
    release(done);
  });
  for (;;) {
    std::optional<SharedText> next = messages.try_recv();
    if (!next) {
      wire.flush();
      auto got = co_await (messages.recv() || ending.cancelled_quietly());
      if (got.index() == 1) {
        if (!std::get<1>(got)) rt::throw_cancellation();
        co_return websocket::close_reason(websocket::close_code::going_away);
      }
      next = std::move(std::get<0>(got));
      if (!next) break;
    }
    if (!ws->is_open() || !wire.append_text_frame(std::move(*next))) co_return std::nullopt;
    frame_ends->push_back(wire.appended());
    next.reset();
    if (wire.behind()) {
      // A slow peer: wait for the wire before framing more; an abort or the end of the
      // connection is not waited for.
      wire.flush();
      auto waited = co_await (wire.async_write_some(asio::const_buffer(), asio::as_tuple(asio::use_awaitable)) ||
                              messages.closed_quietly() || ending.cancelled_quietly());
      if (waited.index() == 0 && std::get<0>(std::get<0>(waited))) co_return std::nullopt;
      if (waited.index() == 2) co_return websocket::close_reason(websocket::close_code::going_away);
      if (waited.index() == 1 && messages.aborted()) break;
    }
  }
  if (!messages.aborted()) co_return websocket::close_reason(websocket::close_code::normal);
  // What is gathered and not yet on the wire is dropped, so the close frame comes next.
  wire.drop_pending();
  co_return websocket::close_reason(websocket::close_code::policy_error, "the client does not take what is sent");
}

// The writer: waits for the session's messages, writes them while the watch tells their
// producer of the peer's progress (and lets go of a peer that takes nothing for `stall`), then
// closes the connection as their end asks.
rt::Task<void> write_loop(std::shared_ptr<Ws> ws, rt::oneshot::Receiver<Handover> handed, std::shared_ptr<Link> link,
                          rt::CancellationToken stop, std::chrono::milliseconds stall) {
  using namespace asio::experimental::awaitable_operators;
  Ending end = websocket::close_reason(websocket::close_code::normal);
  auto got = co_await (handed.recv() || link->ending.cancelled_quietly());
  if (got.index() == 1) {
    if (!std::get<1>(got)) rt::throw_cancellation();
    end = websocket::close_reason(websocket::close_code::going_away);
  } else if (std::optional<Handover> handover = std::move(std::get<0>(got)); handover && !*handover) {
    end = websocket::close_reason(websocket::close_code::try_again_later, "the daemon is busy");
  } else if (handover) {
    Messages* messages = &**handover;
    std::function<void()> progress = [note = messages->progress_note()] { note(); };
    auto written = co_await (write_messages(ws, *messages, link) ||
                             watch_send(ws->next_layer().next_layer(), std::move(progress), stall));
    end = written.index() == 0 ? std::move(std::get<0>(written)) : std::nullopt;
  }
  if (link->peer_gone) co_return;  // Beast has answered the peer's close, or the connection failed
  // A stopping server ends the session, whose messages then end as if complete: going away.
  if (end && end->code == websocket::close_code::normal && stop.is_cancelled())
    end = websocket::close_reason(websocket::close_code::going_away);
  if (!end) {
    drop_connection(*ws);  // ends the reader too
    co_return;
  }
  auto [ec] = co_await ws->async_close(*end, asio::as_tuple(asio::use_awaitable));
  if (ec) drop_connection(*ws);
}

rt::Task<void> run_session(WebSocketSession session, std::shared_ptr<WebSocket> socket) {
  try {
    co_await session(std::move(socket));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kLogTarget, "websocket session failed", {{"error", e.what()}});
  }
}

// Runs the session until it ends or the server stops; a stopping server has the writer close
// the connection with "going away".
rt::Task<void> drive_session(WebSocketSession session, std::shared_ptr<WebSocket> socket, rt::CancellationToken stop,
                             std::shared_ptr<Link> link) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (run_session(std::move(session), std::move(socket)) || stop.cancelled());
  if (ended.index() == 1) link->ending.cancel();
}

}  // namespace

rt::Task<void> serve_websocket(tcp::socket socket, bhttp::request<bhttp::empty_body> upgrade,
                               WebSocketSession session, rt::CancellationToken stop, std::chrono::milliseconds stall) {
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
  auto [out_tx, out_rx] = rt::oneshot::channel<Handover>();
  auto link = std::make_shared<Link>();
  auto socket_for_session = std::make_shared<QueuedWebSocket>(std::move(in_rx), std::move(out_tx));
  auto reader = read_loop(ws, std::move(in_tx), link);
  auto writer = write_loop(ws, std::move(out_rx), link, stop, stall);
  auto driver = drive_session(std::move(session), std::move(socket_for_session), std::move(stop), link);
  co_await (std::move(reader) && std::move(writer) && std::move(driver));
  drop_connection(*ws);
}

}  // namespace vq::http::detail
