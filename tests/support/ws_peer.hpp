#pragma once
// A WebSocket server on 127.0.0.1 for one connection that plays a script: the test says what the
// peer sends and reads, and the peer runs it in a thread of its own once the handshake is done.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace vq::test {

class ScriptedWsPeer {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  // Runs `script` over the accepted connection; an exception it throws (the other side went
  // away) ends it quietly.
  explicit ScriptedWsPeer(std::function<void(Stream&)> script);
  // A connection the other side never closed, or one never made, does not hold the test.
  ~ScriptedWsPeer();
  ScriptedWsPeer(const ScriptedWsPeer&) = delete;
  ScriptedWsPeer& operator=(const ScriptedWsPeer&) = delete;

  std::string url() const;
  // Ready once the script has ended.
  std::future<void> ended() { return ended_.get_future(); }

  // Writes the head of one unmasked text frame that announces `length` payload bytes, and no
  // payload: what a peer about to send a message of that size starts with.
  static void write_text_frame_head(Stream& ws, std::uint64_t length);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  int connection_ = -1;
  std::promise<void> ended_;
  std::thread thread_;
};

}  // namespace vq::test
