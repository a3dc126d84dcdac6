#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace vq::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::vector<std::string> pongs;
};

WsClient::WsClient(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) impl->pongs.emplace_back(payload);
  });
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) throw std::runtime_error("websocket upgrade refused: " + std::to_string(res.result_int()) + " " + ec.message());
}

WsClient::~WsClient() {
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::ping(const std::string& payload) { impl_->ws.ping(websocket::ping_data(payload)); }

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (ec) return;
    out = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
  });
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!done) {
    // Out of time: the connection is no longer usable for reading.
    beast::error_code ignored;
    impl_->ws.next_layer().cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
    return std::nullopt;
  }
  return out;
}

const std::vector<std::string>& WsClient::pongs() const { return impl_->pongs; }

std::optional<std::uint16_t> WsClient::close_code() const {
  if (!impl_->ws.reason().code) return std::nullopt;
  return static_cast<std::uint16_t>(impl_->ws.reason().code);
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

UpgradeRefusal try_ws_upgrade(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::connection, "Upgrade");
  req.set(beast::http::field::sec_websocket_version, "13");
  req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(socket, buffer, res);
  return UpgradeRefusal{res.result_int(), res.body()};
}

}  // namespace vq::test
