#include "support/ws_peer.hpp"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <optional>

namespace vq::test {

ScriptedWsPeer::ScriptedWsPeer(std::function<void(Stream&)> script)
    : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  thread_ = std::thread([this, script = std::move(script)] {
    std::optional<Stream> ws;
    try {
      ws.emplace(acceptor_.accept());
      {
        std::lock_guard lock(mu_);
        connection_ = ws->next_layer().native_handle();
      }
      ws->accept();
      script(*ws);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mu_);
      connection_ = -1;  // before the socket closes: its number may be reused at once
    }
    ws.reset();
    ended_.set_value();
  });
}

ScriptedWsPeer::~ScriptedWsPeer() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  thread_.join();
  acceptor_.close();
}

std::string ScriptedWsPeer::url() const {
  return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/socket";
}

void ScriptedWsPeer::write_text_frame_head(Stream& ws, std::uint64_t length) {
  unsigned char head[10] = {0x81, 127};
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (8 * (7 - i)));
  boost::asio::write(ws.next_layer(), boost::asio::buffer(head));
}

}  // namespace vq::test
