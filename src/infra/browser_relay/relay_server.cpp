// The relay's own small HTTP server on 127.0.0.1 with its one route "/relay/ws", the checks
// made before a browser may upgrade (Origin, pair token), and the per-connection task that
// speaks the relay protocol.
//
// A connection runs as two parts on its task's strand: a reader (the only caller of
// async_read; Beast answers pings while it reads) that queues what it reads, and the protocol
// loop, the only writer, which waits for the next of: an incoming frame, an item of the
// outgoing queue that the broker fills, the keep-alive tick.
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/ascii.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/browser_relay/relay_broker_state.hpp"
#include "common/util/unique_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace vq::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A bind failure as the system's message ("<message> (os error N)"); other errors as they are.
std::string bind_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

constexpr std::string_view kLogTarget = "velquined_infra::browser_relay";
constexpr auto kHelloLimit = 5s;
constexpr auto kKeepAlive = 25s;
constexpr auto kRequestHeadLimit = 10s;
constexpr auto kCloseGrace = 3s;

using Ws = websocket::stream<beast::tcp_stream>;

struct Incoming {
  enum class Kind { text, binary, ping, pong } kind = Kind::text;
  std::string data;
};

// The most of a client's frames read ahead of the protocol loop: while the loop waits (on a send
// to a client that takes nothing, say) and this much is unread, reading waits too, and the peer
// waits in TCP. A frame (at most kMessageBound) heavier than that waits until nothing is queued.
constexpr std::size_t kMessageBound = std::size_t{64} << 20;
constexpr std::size_t kReadAheadBound = std::size_t{64} << 20;
std::size_t incoming_weight(const Incoming& frame) { return frame.data.size(); }

// ---- the upgrade ----

bhttp::response<bhttp::string_body> json_answer(bhttp::status status, const json& body, unsigned version) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

bhttp::response<bhttp::string_body> empty_answer(bhttp::status status, unsigned version) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

bool extension_origin(std::string_view origin) {
  const std::string lower = ascii_lower(origin);
  for (std::string_view scheme :
       {"chrome-extension://", "moz-extension://", "edge-extension://", "safari-web-extension://"})
    if (std::string_view(lower).starts_with(scheme)) return true;
  return false;
}

// The token of the query ("token"), else of a bearer Authorization header.
std::optional<std::string> presented_token(const bhttp::request<bhttp::empty_body>& req) {
  if (auto target = boost::urls::parse_origin_form(req.target())) {
    for (auto param : target->params()) {
      if (param.key != "token" || !param.has_value) continue;
      const std::string_view t = trim(param.value);
      if (!t.empty()) return std::string(t);
    }
  }
  const auto header = req.find(bhttp::field::authorization);
  if (header == req.end()) return std::nullopt;
  const std::string_view value = trim(std::string_view(header->value().data(), header->value().size()));
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  const std::string_view token = trim(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// ---- frames ----

std::optional<std::string> trimmed_text(const json& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params.at(key).is_string()) return std::nullopt;
  const std::string_view t = trim(params.at(key).get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> read_capabilities(const json& params) {
  UniqueList<std::string> out;
  if (!params.is_object() || !params.contains("capabilities") || !params.at("capabilities").is_array()) return {};
  for (const auto& item : params.at("capabilities")) {
    if (!item.is_string()) continue;
    std::string name(trim(item.get_ref<const std::string&>()));
    if (!name.empty()) out.add(std::move(name));
  }
  return out.take();
}

std::map<std::uint64_t, RelayEntryTab> read_attached_tabs(const json& list, std::int64_t now) {
  std::map<std::uint64_t, RelayEntryTab> tabs;
  if (!list.is_array()) return tabs;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("tabId")) continue;
    const json& id = item.at("tabId");
    std::uint64_t tab_id = 0;
    if (id.is_number_unsigned())
      tab_id = id.get<std::uint64_t>();
    else if (id.is_number_integer() && id.get<std::int64_t>() > 0)
      tab_id = static_cast<std::uint64_t>(id.get<std::int64_t>());
    if (tab_id == 0) continue;
    RelayEntryTab tab;
    if (item.contains("windowId") && item.at("windowId").is_number_integer())
      tab.window_id = item.at("windowId").get<std::int64_t>();
    if (item.contains("url") && item.at("url").is_string()) tab.url = item.at("url").get<std::string>();
    if (item.contains("title") && item.at("title").is_string()) tab.title = item.at("title").get<std::string>();
    tab.active = item.contains("active") && item.at("active").is_boolean() && item.at("active").get<bool>();
    tab.attached_at = item.contains("attachedAt") && item.at("attachedAt").is_number_integer()
                          ? item.at("attachedAt").get<std::int64_t>()
                          : now;
    tabs[tab_id] = std::move(tab);
  }
  return tabs;
}

json hello_answer(const json& id, const std::string& connection_id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"result", {{"ok", true}, {"protocolVersion", 1}, {"connectionId", connection_id}}}};
}

bool is_response(const json& frame) {
  return frame.is_object() && (frame.contains("result") || frame.contains("error")) && !frame.contains("method");
}

// ---- the connection ----

rt::Task<void> read_frames(std::shared_ptr<Ws> ws, rt::mpsc::Sender<Incoming> in, rt::oneshot::Sender<bool> done) {
  // Control frames reach the protocol loop as events; the callback holds a sender of its own,
  // dropped with the callback when reading ends. It cannot wait: past the read-ahead bound a
  // ping or pong is dropped (the loop is stuck and would not answer it anyway).
  auto control = std::make_shared<rt::mpsc::Sender<Incoming>>(in);
  ws->control_callback([control](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) (void)control->try_send({Incoming::Kind::ping, std::string(payload)});
    if (kind == websocket::frame_type::pong) (void)control->try_send({Incoming::Kind::pong, std::string(payload)});
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    Incoming frame{ws->got_text() ? Incoming::Kind::text : Incoming::Kind::binary, beast::buffers_to_string(buffer.data())};
    // A large frame's buffer is not kept for the next one.
    if (buffer.capacity() > (std::size_t{1} << 20))
      buffer = beast::flat_buffer();
    else
      buffer.consume(buffer.size());
    auto sending = in.send(std::move(frame));
    if (!co_await std::move(sending)) break;
  }
  ws->control_callback();
  in = {};
  done.send(true);
}

class Connection {
 public:
  Connection(std::shared_ptr<RelayBroker> broker, std::shared_ptr<Ws> ws, bool authorised)
      : broker_(std::move(broker)), ws_(std::move(ws)), authorised_(authorised) {}

  rt::Task<void> run(rt::mpsc::Receiver<Incoming> in, rt::oneshot::Receiver<bool> reader_done) {
    co_await handshake_and_loop(std::move(in));
    cleanup();
    // Give the peer a moment to answer a close frame, then let the socket go.
    auto wait = reader_done.recv();
    co_await rt::timeout(kCloseGrace, std::move(wait));
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  rt::Task<bool> send(std::string text) {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  rt::Task<void> close(std::uint16_t code, std::string reason) {
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_->async_close(why, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  rt::Task<void> handshake_and_loop(rt::mpsc::Receiver<Incoming> in) {
    auto first_wait = in.recv();
    std::optional<std::optional<Incoming>> first = co_await rt::timeout(kHelloLimit, std::move(first_wait));
    if (!first) {
      co_await close(4001, "relay.hello handshake timed out");
      co_return;
    }
    if (!*first) co_return;
    if ((*first)->kind != Incoming::Kind::text) {
      co_await close(4001, "expected relay.hello handshake");
      co_return;
    }
    json hello = vq::json::parse_value_or_discarded((*first)->data);
    if (hello.is_discarded()) {
      co_await close(4001, "invalid JSON in relay.hello");
      co_return;
    }
    if (!hello.is_object() || !hello.contains("method") || hello.at("method") != "relay.hello") {
      co_await close(4001, "first frame must be relay.hello");
      co_return;
    }
    const json params = hello.contains("params") ? hello.at("params") : json();
    if (auto token = trimmed_text(params, "token")) {
      if (!broker_->verify_pair_token(*token)) {
        co_await close(4001, "invalid relay pair token");
        co_return;
      }
    } else if (!authorised_) {
      co_await close(4001, "missing relay pair token");
      co_return;
    }

    RelayBroker::State& s = broker_->state();
    seq_ = s.next_seq();
    const std::int64_t now = s.now();
    RelayConnectionEntry entry;
    entry.connection_id = trimmed_text(params, "connectionId").value_or("conn_" + uuid_v4());
    entry.browser_name = trimmed_text(params, "browserName").value_or("Chrome");
    entry.user_agent = trimmed_text(params, "userAgent");
    entry.extension_version = trimmed_text(params, "extensionVersion");
    entry.capabilities = read_capabilities(params);
    entry.tabs = read_attached_tabs(
        params.is_object() && params.contains("attachedTabs") ? params.at("attachedTabs") : json(), now);
    entry.seq = seq_;
    entry.connected_at = now;
    entry.last_seen_at = now;
    entry.kind = browser_kind(entry.browser_name, entry.user_agent);
    auto [out_tx, out_rx] = rt::mpsc::unbounded_channel<RelayOutgoing>();
    entry.outgoing = std::move(out_tx);
    id_ = entry.connection_id;
    {
      std::lock_guard lock(s.mutex);
      if (auto old = s.connections.find(id_); old != s.connections.end())
        old->second.outgoing.send(RelayOutgoing{true, {}, 4000, "superseded by new relay connection"});
      s.connections[id_] = std::move(entry);
      reconcile_handshake_tabs(s, id_, now);
    }
    registered_ = true;
    if (hello.contains("id") && !hello.at("id").is_null())
      if (!co_await send(hello_answer(hello.at("id"), id_).dump())) co_return;
    broker_->publish_status();
    log::info(kLogTarget, "browser relay connected", {{"connection_id", id_}});
    co_await loop(std::move(in), std::move(out_rx));
  }

  rt::Task<void> loop(rt::mpsc::Receiver<Incoming> in, rt::mpsc::Receiver<RelayOutgoing> out) {
    using namespace asio::experimental::awaitable_operators;
    auto next_ping = std::chrono::steady_clock::now() + kKeepAlive;
    for (;;) {
      const auto wait =
          std::max<std::chrono::steady_clock::duration>(next_ping - std::chrono::steady_clock::now(), 0ms);
      auto incoming = in.recv();
      auto outgoing = out.recv();
      auto tick = rt::sleep(wait);
      auto got = co_await (std::move(incoming) || std::move(outgoing) || std::move(tick));
      if (got.index() == 2) {
        next_ping = std::chrono::steady_clock::now() + kKeepAlive;
        const json ping{{"jsonrpc", "2.0"},
                        {"type", "ping"},
                        {"method", "relay.ping"},
                        {"params", {{"ts", unix_ms()}, {"connectionId", id_}}}};
        if (!co_await send(ping.dump())) co_return;
        continue;
      }
      if (got.index() == 1) {
        std::optional<RelayOutgoing> item = std::move(std::get<1>(got));
        if (!item) co_return;  // the entry was dropped
        if (item->close) {
          co_await close(item->code, item->reason);
          co_return;
        }
        if (!co_await send(std::move(item->text))) co_return;
        continue;
      }
      std::optional<Incoming> frame = std::move(std::get<0>(got));
      if (!frame) co_return;  // closed by the peer, or the transport failed
      if (frame->kind == Incoming::Kind::pong) {
        touch();
        continue;
      }
      if (frame->kind != Incoming::Kind::text) continue;
      json message = vq::json::parse_value_or_discarded(frame->data);
      if (message.is_discarded()) continue;
      if (!co_await handle(std::move(message))) co_return;
    }
  }

  // True while this task still owns the registry entry; then `fn` runs under the lock.
  template <class Fn>
  bool with_own_entry(Fn fn) {
    RelayBroker::State& s = broker_->state();
    std::lock_guard lock(s.mutex);
    auto it = s.connections.find(id_);
    if (it == s.connections.end() || it->second.seq != seq_) return false;
    fn(s, it->second);
    return true;
  }

  void touch() {
    with_own_entry([](RelayBroker::State&, RelayConnectionEntry& e) { e.last_seen_at = unix_ms(); });
  }

  rt::Task<bool> handle(json message) {
    if (is_response(message)) {
      complete_pending(message);
      co_return true;
    }
    const std::string method =
        message.contains("method") && message.at("method").is_string() ? message.at("method").get<std::string>() : "";
    const std::string kind =
        message.contains("type") && message.at("type").is_string() ? message.at("type").get<std::string>() : "";
    const json id = message.contains("id") ? message.at("id") : json();
    if (method == "relay.ping" || method == "ping" || kind == "ping") {
      std::size_t attached = 0;
      const bool own = with_own_entry([&](RelayBroker::State&, RelayConnectionEntry& e) {
        e.last_seen_at = unix_ms();
        attached = e.tabs.size();
      });
      if (!own) co_return true;
      json answer =
          id.is_null()
              ? json{{"jsonrpc", "2.0"},
                     {"type", "pong"},
                     {"method", "relay.pong"},
                     {"params", {{"ts", unix_ms()}, {"connectionId", id_}, {"attachedCount", attached}}}}
              : json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", {{"ok", true}, {"ts", unix_ms()}, {"connectionId", id_}, {"attachedCount", attached}}}};
      co_return co_await send(answer.dump());
    }
    const json params = message.contains("params") ? message.at("params") : json();
    if (method == "relay.tabDetached") {
      tab_detached(params);
      co_return true;
    }
    if (method == "relay.hello") {
      const bool own = with_own_entry([&](RelayBroker::State& s, RelayConnectionEntry& e) {
        e.last_seen_at = unix_ms();
        if (params.is_object() && params.contains("capabilities")) e.capabilities = read_capabilities(params);
        if (auto v = trimmed_text(params, "extensionVersion")) e.extension_version = v;
        if (params.is_object() && params.contains("attachedTabs") && params.at("attachedTabs").is_array())
          reconcile_repeated_hello_tabs(s, e, read_attached_tabs(params.at("attachedTabs"), unix_ms()));
      });
      if (own && !id.is_null() && !co_await send(hello_answer(id, id_).dump())) co_return false;
      broker_->publish_status();
    }
    co_return true;
  }

  void complete_pending(const json& message) {
    if (!message.contains("id") || !message.at("id").is_string()) return;
    std::optional<PendingRequest> pending;
    {
      RelayBroker::State& s = broker_->state();
      std::lock_guard lock(s.mutex);
      auto it = s.pending.find(message.at("id").get<std::string>());
      if (it == s.pending.end()) return;
      pending = std::move(it->second);
      s.pending.erase(it);
    }
    RelayReply reply;
    if (message.contains("error")) {
      reply.error = relay_error_text(message.at("error"));
    } else {
      reply.result = message.contains("result") ? message.at("result") : json();
    }
    pending->done.send(std::move(reply));
  }

  void tab_detached(const json& params) {
    if (!params.is_object() || !params.contains("tabId") || !params.at("tabId").is_number_unsigned()) return;
    const std::uint64_t tab_id = params.at("tabId").get<std::uint64_t>();
    const std::string connection_id = trimmed_text(params, "connectionId").value_or(id_);
    const std::string reason = params.contains("reason") && params.at("reason").is_string()
                                   ? params.at("reason").get<std::string>()
                                   : "unknown";
    bool changed = false;
    {
      RelayBroker::State& s = broker_->state();
      std::lock_guard lock(s.mutex);
      const LeaseKey key{connection_id, tab_id};
      if (reason == "idle_timeout") {
        if (auto lease = s.leases.find(key); lease != s.leases.end()) {
          s.history[key] = lease->second;
          s.leases.erase(lease);
          changed = true;
        }
        changed = s.recent.erase(key) > 0 || changed;
        if (auto conn = s.connections.find(connection_id); conn != s.connections.end())
          changed = conn->second.tabs.erase(tab_id) > 0 || changed;
      } else {
        changed = forget_tab_locked(s, connection_id, tab_id);
      }
    }
    if (!changed) return;
    broker_->publish_status();
    log::info(kLogTarget, "browser relay tab detached",
              {{"connection_id", connection_id}, {"tab_id", tab_id}, {"reason", reason}});
  }

  void cleanup() {
    if (!registered_) return;
    RelayBroker::State& s = broker_->state();
    std::vector<PendingRequest> failed;
    bool removed = false;
    {
      std::lock_guard lock(s.mutex);
      for (auto it = s.pending.begin(); it != s.pending.end();) {
        if (it->second.seq == seq_) {
          failed.push_back(std::move(it->second));
          it = s.pending.erase(it);
        } else {
          ++it;
        }
      }
      if (auto it = s.connections.find(id_); it != s.connections.end() && it->second.seq == seq_) {
        s.connections.erase(it);
        stash_connection_leases(s, id_, s.now());
        removed = true;
      }
    }
    fail_all_pending(std::move(failed), "[BROWSER_UNAVAILABLE] relay browser '" + id_ + "' disconnected");
    if (removed) {
      broker_->publish_status();
      log::info(kLogTarget, "browser relay disconnected", {{"connection_id", id_}});
    }
  }

  std::shared_ptr<RelayBroker> broker_;
  std::shared_ptr<Ws> ws_;
  bool authorised_ = false;
  bool registered_ = false;
  std::string id_;
  std::uint64_t seq_ = 0;
};

rt::Task<void> run_connection(std::shared_ptr<RelayBroker> broker, std::shared_ptr<Ws> ws, bool authorised) {
  using namespace asio::experimental::awaitable_operators;
  auto [in_tx, in_rx] = rt::mpsc::weighed_channel<Incoming>(kReadAheadBound, incoming_weight);
  auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
  auto connection = std::make_shared<Connection>(std::move(broker), ws, authorised);
  auto reader = read_frames(ws, std::move(in_tx), std::move(done_tx));
  auto protocol = connection->run(std::move(in_rx), std::move(done_rx));
  co_await (std::move(reader) && std::move(protocol));
}

rt::Task<void> serve_http(std::shared_ptr<RelayBroker> broker, tcp::socket accepted) {
  // The socket moves onto this task's strand, so Beast's timers are serialised with its reads
  // and writes.
  error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) co_return;
  const auto handle = accepted.release(ec);
  if (ec) co_return;
  tcp::socket socket(co_await asio::this_coro::executor, protocol, handle);
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_after(kRequestHeadLimit);
  // The head alone: the one route takes no body, and a request that brings one (a POST) is still
  // answered, not dropped because the parser has nowhere to put it.
  auto [read_ec, n] =
      co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read_ec) co_return;
  stream.expires_never();
  bhttp::request<bhttp::empty_body> req = parser.release();

  // The refusal to send, when the request may not upgrade.
  std::optional<bhttp::response<bhttp::string_body>> refusal;
  auto refuse = [&](bhttp::status status, const char* error) {
    json body;
    body["ok"] = false;
    body["error"] = error;
    refusal = json_answer(status, body, req.version());
  };
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  bool authorised = false;
  // Another path or method is the router's plain answer, with no body: the port serves one route.
  if (path != kRelayPath) {
    refusal = empty_answer(bhttp::status::not_found, req.version());
  } else if (req.method() != bhttp::verb::get) {
    refusal = empty_answer(bhttp::status::method_not_allowed, req.version());
    refusal->set(bhttp::field::allow, "GET");
  } else {
    std::string_view origin;
    if (auto header = req.find(bhttp::field::origin); header != req.end())
      origin = trim(std::string_view(header->value().data(), header->value().size()));
    if (!origin.empty() && !extension_origin(origin)) {
      refuse(bhttp::status::forbidden, "[ORIGIN_REJECTED] browser webpage Origin is forbidden on velquine Relay");
    } else if (auto token = presented_token(req)) {
      if (broker->verify_pair_token(*token))
        authorised = true;
      else
        refuse(bhttp::status::unauthorized, "[UNAUTHORIZED] invalid velquine Relay pair token");
    }
    if (!refusal && !websocket::is_upgrade(req)) refuse(bhttp::status::bad_request, "expected a WebSocket upgrade");
  }
  if (refusal) {
    auto [write_ec, written] = co_await bhttp::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)written;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  auto ws = std::make_shared<Ws>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHelloLimit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->read_message_max(kMessageBound);
  auto [accept_ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  co_await run_connection(std::move(broker), std::move(ws), authorised);
}

// `fence` keeps sandboxed commands off the relay port while it is served.
rt::Task<void> serve_relay(std::weak_ptr<RelayBroker> weak, std::shared_ptr<tcp::acceptor> acceptor,
                           rt::CancellationToken stop, [[maybe_unused]] process::FencedPort fence) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto accept = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop.cancelled();
    auto got = co_await (std::move(accept) || std::move(stopped));
    if (got.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      continue;
    }
    auto broker = weak.lock();
    if (!broker) break;
    rt::spawn(serve_http(std::move(broker), std::move(socket)));
  }
  error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

BoundRelayServer bind_relay_server(std::shared_ptr<RelayBroker> broker, std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(rt::Runtime::current().executor());
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error(bind_error_text(ec));
  BoundRelayServer bound;
  bound.port = acceptor->local_endpoint(ec).port();
  rt::CancellationToken stop;
  bound.slot.shutdown = stop;
  process::FencedPort fence(bound.port);
  bound.slot.task = rt::spawn(
      serve_relay(std::weak_ptr<RelayBroker>(broker), std::move(acceptor), std::move(stop), std::move(fence)));
  return bound;
}

}  // namespace vq::relay
