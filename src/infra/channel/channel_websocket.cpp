#include "infra/channel/channel_websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "common/log/log.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/sync.hpp"
#include "common/util/base64.hpp"
#include "common/util/unicode.hpp"
#include "infra/plugin/plugin_http_transport.hpp"

namespace vq::channel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kWsLogTarget = "velquined_infra::channel_websocket";

struct Frame {
  bool binary = false;
  std::string data;
};

// What the reader queued for `ws-recv`, at most about kWsMessageBound bytes (the reader takes the
// next message only while there is room); closed once the reader ended, with the reason when the
// peer went past the bound.
struct Inbound {
  std::mutex mu;
  std::deque<Frame> frames;
  std::uint64_t bytes = 0;
  bool closed = false;
  bool abandoned = false;  // nobody takes frames any more: the reader stops waiting for room
  std::optional<std::string> failure;
  rt::Notify notify;  // a frame came or the reader ended
  rt::Notify room;    // a frame was taken, or the connection was let go

  void push(Frame f) {
    {
      std::lock_guard lock(mu);
      bytes += f.data.size();
      frames.push_back(std::move(f));
    }
    notify.notify_one();
  }
  // A ping or pong of the peer: one unread keepalive says all that a run of them would, so a
  // peer's ping flood cannot fill the queue between two messages.
  void keepalive() {
    {
      std::lock_guard lock(mu);
      if (!frames.empty() && !frames.back().binary && frames.back().data == kWsKeepalive) return;
      bytes += kWsKeepalive.size();
      frames.push_back({false, std::string(kWsKeepalive)});
    }
    notify.notify_one();
  }
  std::optional<Frame> pop() {
    std::optional<Frame> f;
    {
      std::lock_guard lock(mu);
      if (frames.empty()) return f;
      f = std::move(frames.front());
      frames.pop_front();
      bytes -= f->data.size();
    }
    room.notify_one();
    return f;
  }
  bool has_room() {
    std::lock_guard lock(mu);
    return abandoned || bytes < kWsMessageBound;
  }
  void abandon() {
    {
      std::lock_guard lock(mu);
      abandoned = true;
    }
    room.notify_one();
  }
  void close(std::optional<std::string> reason = std::nullopt) {
    {
      std::lock_guard lock(mu);
      closed = true;
      failure = std::move(reason);
    }
    notify.notify_one();
  }
};

std::string frame_text(const Frame& f) { return f.binary ? "base64:" + base64_encode(f.data) : f.data; }

// Sends what is queued until the connection's sender is dropped, then shuts the socket, which
// ends the reader.
template <class Stream>
rt::Task<void> writer(std::shared_ptr<Stream> stream, rt::mpsc::Receiver<Frame> outgoing,
                      std::shared_ptr<Inbound> inbound) {
  while (auto frame = co_await outgoing.recv()) {
    stream->binary(frame->binary);
    auto [ec, n] = co_await stream->async_write(asio::buffer(frame->data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  // A reader waiting for room would wait for good: nobody takes frames any more.
  inbound->abandon();
}

template <class Stream>
rt::Task<void> reader(std::shared_ptr<Stream> stream, std::shared_ptr<Inbound> inbound) {
  // Beast answers pings itself; the connector hears of pings and pongs as keepalive frames.
  stream->control_callback([inbound](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::ping || kind == ws::frame_type::pong) inbound->keepalive();
  });
  // Beast compares each frame's announced length with this before reading its payload.
  stream->read_message_max(kWsMessageBound);
  for (;;) {
    while (!inbound->has_room()) co_await inbound->room.notified();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await stream->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == ws::error::message_too_big) {
      // Beast has sent close 1009 and let the socket go.
      log::warn(kWsLogTarget, "channel websocket message passed its bound; connection closed",
                {{"bound", std::to_string(kWsMessageBound)}});
      inbound->close("websocket is closed: " + net::answer_bound_text(kWsMessageBound));
      co_return;
    }
    if (ec) break;
    std::string data = beast::buffers_to_string(buffer.data());
    if (stream->got_text()) {
      inbound->push({false, std::move(data)});
    } else if (auto text = binary_message_as_text(data)) {
      inbound->push({false, std::move(*text)});
    } else {
      inbound->push({true, std::move(data)});
    }
  }
  inbound->close();
}

// Both directions in one task: a WebSocket stream must never be used from two threads at once
// (a read answers pings with writes of its own), and every spawned task has a strand of its own.
template <class Stream>
rt::Task<void> run_socket(std::shared_ptr<Stream> stream, std::shared_ptr<Inbound> inbound,
                          rt::mpsc::Receiver<Frame> outgoing) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (reader(stream, inbound) && writer(stream, std::move(outgoing), inbound));
}

}  // namespace

struct WsConnection {
  rt::mpsc::UnboundedSender<Frame> outgoing;
  std::shared_ptr<Inbound> inbound;
  std::shared_ptr<rt::Mutex> recv_lock = std::make_shared<rt::Mutex>();
  rt::JoinHandle<void> io;
};

std::optional<std::string> binary_message_as_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const auto t = trim(bytes);
  if (t.starts_with("{") || t.starts_with("[") || t.starts_with("PONG")) return std::string(bytes);
  return std::nullopt;
}

ChannelWebSockets::~ChannelWebSockets() {
  std::lock_guard lock(mu_);
  // The run is over: nobody reads these connections any more.
  for (auto& [id, c] : connections_) c->io.abort();
  connections_.clear();
}

rt::Task<std::variant<std::uint64_t, std::string>> ChannelWebSockets::open(
    extension::ParsedUrl url, std::vector<std::pair<std::string, std::string>> headers) {
  // The request first, then its headers in list order; the scheme is the connection's business.
  // Host and port are the judged ones; the text gives only the request target.
  const auto parsed = boost::urls::parse_uri(url.text);
  if (!parsed) co_return "invalid websocket URL: " + parsed.error().message();
  for (const auto& [name, value] : headers) {
    if (!plugin::detail::is_http_token(name)) co_return std::string("invalid header name: invalid HTTP header name");
    if (!plugin::detail::is_field_value(value))
      co_return std::string("invalid header value: failed to parse header value");
  }
  const std::string& scheme = url.scheme;
  if (scheme != "ws" && scheme != "wss") co_return "unsupported websocket scheme: " + scheme;
  const bool tls = scheme == "wss";
  std::string host = url.host;
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(extension::url_port_or_default(url));
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";
  const std::string host_header = std::string(parsed->encoded_host_and_port());

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return "failed to resolve " + host + ": " + rec.message();
  auto decorate = [headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  };
  auto conn = std::make_shared<WsConnection>();
  conn->inbound = std::make_shared<Inbound>();
  auto [tx, rx] = rt::mpsc::unbounded_channel<Frame>();
  conn->outgoing = std::move(tx);
  if (tls) {
    static asio::ssl::context context = [] {
      asio::ssl::context c(asio::ssl::context::tls_client);
      c.set_default_verify_paths();
      c.set_verify_mode(asio::ssl::verify_peer);
      return c;
    }();
    auto stream = std::make_shared<TlsWs>(ex, context);
    auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return "failed to connect to " + host + ": " + cec.message();
    SSL_set_tlsext_host_name(stream->next_layer().native_handle(), host.c_str());
    stream->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await stream->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
    if (hec) co_return "TLS handshake failed: " + hec.message();
    stream->set_option(ws::stream_base::decorator(decorate));
    auto [wec] = co_await stream->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "websocket handshake failed: " + wec.message();
    beast::get_lowest_layer(*stream).expires_never();
    conn->io = rt::spawn(run_socket(stream, conn->inbound, std::move(rx)));
  } else {
    auto stream = std::make_shared<PlainWs>(ex);
    auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return "failed to connect to " + host + ": " + cec.message();
    stream->set_option(ws::stream_base::decorator(decorate));
    auto [wec] = co_await stream->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "websocket handshake failed: " + wec.message();
    beast::get_lowest_layer(*stream).expires_never();
    conn->io = rt::spawn(run_socket(stream, conn->inbound, std::move(rx)));
  }
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++last_id_;
  connections_[id] = std::move(conn);
  co_return id;
}

std::shared_ptr<WsConnection> ChannelWebSockets::find(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::optional<std::string> ChannelWebSockets::send(std::uint64_t id, std::string_view frame) {
  Frame item;
  if (frame.starts_with("base64:")) {
    auto bytes = base64_decode(trim(frame.substr(7)));
    if (!bytes) return std::string("[INVALID_ARGUMENT] invalid base64 websocket frame: invalid base64");
    item = {true, std::move(*bytes)};
  } else {
    item = {false, std::string(frame)};
  }
  auto conn = find(id);
  if (!conn) return "unknown websocket handle " + std::to_string(id);
  if (!conn->outgoing.send(std::move(item))) return std::string("websocket is closed");
  return std::nullopt;
}

rt::Task<std::variant<std::optional<std::string>, std::string>> ChannelWebSockets::recv(std::uint64_t id,
                                                                                       std::uint64_t timeout_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto conn = find(id);
  if (!conn) co_return "unknown websocket handle " + std::to_string(id);
  auto guard = co_await conn->recv_lock->lock();
  // Past the longest wait the clock could not hold the deadline: it would come out in the past
  // and the connector would spin on answers of no frame.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestChannelWaitMs));
  for (;;) {
    if (auto f = conn->inbound->pop()) co_return std::optional<std::string>(frame_text(*f));
    {
      std::lock_guard lock(conn->inbound->mu);
      if (conn->inbound->closed && conn->inbound->frames.empty())
        co_return conn->inbound->failure.value_or("websocket is closed");
    }
    const auto now = std::chrono::steady_clock::now();
    if (timeout_ms == 0 || now >= deadline || stop_.fired()) co_return std::optional<std::string>();
    // The stop signal belongs to plain threads: look at it between short waits.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(25));
    auto woken = conn->inbound->notify.notified();
    auto slept = rt::sleep(slice);
    co_await (std::move(woken) || std::move(slept));
  }
}

void ChannelWebSockets::close(std::uint64_t id) {
  std::shared_ptr<WsConnection> gone;
  {
    std::lock_guard lock(mu_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    gone = std::move(it->second);
    connections_.erase(it);
  }
  // Dropping the sender lets the writer send what is queued, then end the connection.
}

}  // namespace vq::channel
