#pragma once
// The WebSocket connections of one run of a channel connector: `ws-open` connects (ws or wss,
// no proxy), a writer task sends what `ws-send` queued and a reader task queues what the peer
// sends for `ws-recv`. Binary frames cross the interface as "base64:" + standard Base64.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/extension/network_url.hpp"
#include "infra/channel/stop_signal.hpp"

namespace vq::channel {

struct WsConnection;

// "{"type":"ws_keepalive"}": what the connector receives for a ping or pong of the peer.
inline constexpr std::string_view kWsKeepalive = R"({"type":"ws_keepalive"})";

// The most one message from the peer may hold, and the most the messages the connector has not
// taken yet may hold together before the peer is read again (TCP then holds the peer back), so
// no peer makes a connection hold more than twice this. A message past it fails the connection
// (close 1009) and the connector's next ws-recv, once it has taken what came before, reports
// the bounded-answer text.
inline constexpr std::uint64_t kWsMessageBound = std::uint64_t{16} << 20;

// How a binary message reaches the connector: as text when it is UTF-8 that (trimmed) starts
// with "{", "[" or "PONG"; none when it stays binary.
std::optional<std::string> binary_message_as_text(std::string_view bytes);

// The longest wait of `ws-recv` (and of `sleep-ms`): about 100 years. A longer time is waited as
// this one; the clock cannot hold a deadline about 292 years ahead.
inline constexpr std::uint64_t kLongestChannelWaitMs = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

class ChannelWebSockets {
 public:
  explicit ChannelWebSockets(StopSignal stop) : stop_(std::move(stop)) {}
  ~ChannelWebSockets();
  ChannelWebSockets(const ChannelWebSockets&) = delete;
  ChannelWebSockets& operator=(const ChannelWebSockets&) = delete;

  // The new connection's id (1, 2, … per run), or the failure text. `url` is the URL as the
  // network permission test judged it: the connection goes to its host and port, read nowhere else.
  rt::Task<std::variant<std::uint64_t, std::string>> open(extension::ParsedUrl url,
                                                          std::vector<std::pair<std::string, std::string>> headers);
  // None when queued, else the failure text.
  std::optional<std::string> send(std::uint64_t id, std::string_view frame);
  // A frame, none (time out, stop), or the failure text.
  rt::Task<std::variant<std::optional<std::string>, std::string>> recv(std::uint64_t id, std::uint64_t timeout_ms);
  void close(std::uint64_t id);

 private:
  std::shared_ptr<WsConnection> find(std::uint64_t id);

  StopSignal stop_;
  std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<WsConnection>> connections_;
};

}  // namespace vq::channel
