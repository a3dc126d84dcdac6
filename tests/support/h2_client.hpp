#pragma once
// A well-behaved HTTP/2 client (libnghttp2, prior knowledge) for tests that need real flow
// control: many streams on one connection, bodies sent as the server's windows allow, or held
// back on purpose. Single-threaded: pump() moves the exchange on; several clients can be pumped
// in turn. Peers that break the protocol are played with raw frames (h2_frames.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace vq::test::h2 {

struct Request {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool end = true;  // false: the body is sent, the stream is never ended
};

struct StreamResult {
  std::string status;  // "" until the answer's head came
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;  // the RST_STREAM code that closed it, 0 when it ended normally
};

class Client {
 public:
  // Connects to 127.0.0.1:port and sends the preface with `settings` ((id, value) pairs).
  explicit Client(std::uint16_t port, std::vector<std::pair<std::int32_t, std::uint32_t>> settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::int32_t submit(const Request& r);
  // One round: writes what the engine has to send, waits up to `wait` for input and takes it.
  void pump(std::chrono::milliseconds wait);
  // Pumps until `done` holds, the connection ends, or `limit` passes; returns `done()`.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit);
  bool all_closed() const;

  const StreamResult& result(std::int32_t id) { return streams_[id].result; }
  const std::map<std::int32_t, std::size_t>& stream_ids() const { return order_; }
  // The server's SETTINGS value `id`, as received.
  std::uint32_t remote_setting(std::int32_t id) const;
  std::optional<std::uint32_t> goaway_code() const { return goaway_; }
  bool ended() const { return ended_; }
  std::uint64_t body_bytes_sent() const { return sent_; }

 private:
  struct Stream {
    std::string body;
    std::size_t at = 0;
    bool end = true;
    StreamResult result;
  };
  friend struct ClientCallbacks;
  void flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, std::size_t> order_;
  std::string out_;
  std::optional<std::uint32_t> goaway_;
  bool ended_ = false;
  std::uint64_t sent_ = 0;
};

}  // namespace vq::test::h2
