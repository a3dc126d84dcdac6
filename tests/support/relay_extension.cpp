#include "support/relay_extension.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

struct RelayExtension::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<json> frames;
  std::vector<json> requests;
  RelayHandler handler;
  bool closed = false;
  std::optional<std::pair<std::uint16_t, std::string>> close_reason;

  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      std::lock_guard lock(mutex);
      closed = true;
      if (ws.reason().code)
        close_reason = std::pair{static_cast<std::uint16_t>(ws.reason().code), std::string(ws.reason().reason.c_str())};
      changed.notify_all();
      return;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    json frame = json::parse(text, nullptr, false);
    RelayHandler h;
    bool request = false;
    {
      std::lock_guard lock(mutex);
      request = frame.is_object() && frame.contains("method") && frame.contains("id") && !frame.contains("type");
      if (request) requests.push_back(frame);
      h = handler;
      if (!request || !h) frames.push_back(frame);
      changed.notify_all();
    }
    if (request && h) {
      const RelayAnswer answer = h(frame.value("method", ""), frame.contains("params") ? frame.at("params") : json());
      if (!answer.silent) {
        json reply{{"jsonrpc", "2.0"}, {"id", frame.at("id")}};
        if (answer.error)
          reply["error"] = *answer.error;
        else
          reply["result"] = answer.result;
        queue(reply.dump());
      }
    }
    read_next();
  }

  void queue(std::string text) {
    outbox.push_back(std::move(text));
    if (!writing) write_next();
  }

  void write_next() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
};

namespace {

void set_headers(websocket::stream<tcp::socket>& ws, const RelayConnectOptions& options) {
  ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
    if (options.origin) req.set(bhttp::field::origin, *options.origin);
    if (options.authorization) req.set(bhttp::field::authorization, *options.authorization);
  }));
}

}  // namespace

RelayExtension::RelayExtension(std::uint16_t port, RelayConnectOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  set_headers(impl_->ws, options);
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), options.target, ec);
  if (ec) throw std::runtime_error("relay upgrade refused: " + std::to_string(res.result_int()));
  impl_->read_next();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RelayExtension::~RelayExtension() {
  // Posted work holds a plain pointer: once the loop has run out of work nothing runs it, and
  // it must not keep the object alive. What is left runs here, after the thread.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->ws.next_layer().close(ignored);
  });
  impl_->thread.join();
  impl_->io.restart();
  impl_->io.run();
}

void RelayExtension::set_handler(RelayHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void RelayExtension::send(const json& frame) {
  asio::post(impl_->io, [impl = impl_.get(), text = frame.dump()]() mutable { impl->queue(std::move(text)); });
}

std::optional<json> RelayExtension::hello(json params) {
  send(json{{"jsonrpc", "2.0"}, {"id", "hello-1"}, {"method", "relay.hello"}, {"params", std::move(params)}});
  return next_frame();
}

std::optional<json> RelayExtension::next_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return !impl_->frames.empty() || impl_->closed; });
  if (impl_->frames.empty()) return std::nullopt;
  json frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::vector<json> RelayExtension::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::optional<std::pair<std::uint16_t, std::string>> RelayExtension::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return impl_->closed; });
  return impl_->close_reason;
}

void RelayExtension::close() {
  asio::post(impl_->io,
             [impl = impl_.get()] { impl->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
}

RelayRefusal try_relay_upgrade(std::uint16_t port, RelayConnectOptions options) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, options.target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  if (options.origin) req.set(bhttp::field::origin, *options.origin);
  if (options.authorization) req.set(bhttp::field::authorization, *options.authorization);
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(socket, buffer, res, ec);
  return {res.result_int(), res.body()};
}

}  // namespace vq::test
