#pragma once
// A small blocking WebSocket client for tests, on loopback.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and upgrades `target`. Throws on failure (the HTTP status of a
  // refused upgrade is in the message).
  WsClient(std::uint16_t port, const std::string& target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  // Sends a ping control frame.
  void ping(const std::string& payload);
  // The next data message; nullopt when the connection closed or `limit` passed.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Payloads of the pong frames seen so far while reading.
  const std::vector<std::string>& pongs() const;
  // Close code received from the server, when it closed.
  std::optional<std::uint16_t> close_code() const;
  // Sends a normal close frame and waits for the answer.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Status of a plain GET with upgrade headers (the refusal of an upgrade), and its body.
struct UpgradeRefusal {
  unsigned status = 0;
  std::string body;
};
UpgradeRefusal try_ws_upgrade(std::uint16_t port, const std::string& target);

}  // namespace vq::test
