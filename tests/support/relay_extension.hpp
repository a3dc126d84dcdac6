#pragma once
// A scripted browser extension for the relay: it connects to "/relay/ws" (optionally with an
// Origin, a query token or a bearer header), says relay.hello, answers the daemon's requests
// with a handler, and records every frame it receives. It runs on a thread of its own.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

struct RelayConnectOptions {
  std::string target = "/relay/ws";
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
};

// What the extension answers to one request: a result, or an error object.
struct RelayAnswer {
  nlohmann::json result;
  std::optional<nlohmann::json> error;
  bool silent = false;  // never answer

  static RelayAnswer ok(nlohmann::json result) { return RelayAnswer{std::move(result), std::nullopt, false}; }
  static RelayAnswer fail(nlohmann::json error) { return RelayAnswer{nullptr, std::move(error), false}; }
  static RelayAnswer never() { return RelayAnswer{nullptr, std::nullopt, true}; }
};
using RelayHandler = std::function<RelayAnswer(const std::string& method, const nlohmann::json& params)>;

class RelayExtension {
 public:
  // Connects and upgrades; throws std::runtime_error naming the HTTP status of a refusal.
  RelayExtension(std::uint16_t port, RelayConnectOptions options = {});
  ~RelayExtension();
  RelayExtension(const RelayExtension&) = delete;
  RelayExtension& operator=(const RelayExtension&) = delete;

  // Requests (frames with "method" and an "id" that are not keep-alive) go to the handler.
  void set_handler(RelayHandler handler);
  void send(const nlohmann::json& frame);
  // Sends relay.hello with id "hello-1" and these params, and waits for its answer (or the close).
  std::optional<nlohmann::json> hello(nlohmann::json params);
  // The next frame that is not a request handled by the handler; none when the time ran out or
  // the connection closed.
  std::optional<nlohmann::json> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Requests received so far (method and params).
  std::vector<nlohmann::json> requests() const;
  // Waits until the daemon closed the connection; its close code and reason.
  std::optional<std::pair<std::uint16_t, std::string>> wait_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The status of a refused upgrade and its body.
struct RelayRefusal {
  unsigned status = 0;
  std::string body;
};
RelayRefusal try_relay_upgrade(std::uint16_t port, RelayConnectOptions options);

}  // namespace vq::test
