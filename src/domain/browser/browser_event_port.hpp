#pragma once
// How the built-in browser reports to the rest of the daemon: captured page frames
// ("browser.frame", on the bus's stream channel with the other delta events) and session
// changes ("browser.session"). One port is made at start-up over the event publisher.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vq {
class EventPublisher;
}

namespace vq::browser {

// One captured picture of a session's page.
struct BrowserFrame {
  std::string session_id;
  std::string data_base64;
  std::string format;
  std::string source;
  std::uint64_t frame_seq = 0;
  std::int64_t captured_at_unix_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The eight keys of a "browser.frame" payload.
nlohmann::json browser_frame_payload(const BrowserFrame& frame);

class BrowserEventPort {
 public:
  // A port without a publisher publishes nothing and has no subscribers.
  explicit BrowserEventPort(std::shared_ptr<EventPublisher> events);

  // The publisher's own answer: is anybody reading the bus?
  bool has_subscribers() const;
  // Neither publishing operation reports a failure to its caller.
  void publish_frame(BrowserFrame frame) const;
  void publish_session_change(nlohmann::json payload) const;

 private:
  std::shared_ptr<EventPublisher> events_;
};

}  // namespace vq::browser
