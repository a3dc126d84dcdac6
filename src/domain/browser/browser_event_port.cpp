#include "domain/browser/browser_event_port.hpp"

#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"

#include <nlohmann/json.hpp>

namespace vq::browser {

nlohmann::json browser_frame_payload(const BrowserFrame& f) {
  return nlohmann::json{{"sessionId", f.session_id},
                        {"frameSeq", f.frame_seq},
                        {"width", f.width},
                        {"height", f.height},
                        {"dataBase64", f.data_base64},
                        {"format", f.format},
                        {"source", f.source},
                        {"capturedAtUnixMs", f.captured_at_unix_ms}};
}

BrowserEventPort::BrowserEventPort(std::shared_ptr<EventPublisher> events) : events_(std::move(events)) {}

bool BrowserEventPort::has_subscribers() const { return events_ && events_->has_subscribers(); }

void BrowserEventPort::publish_frame(BrowserFrame frame) const {
  if (!events_) return;
  events_->publish(new_daemon_event("browser.frame", browser_frame_payload(frame)));
}

void BrowserEventPort::publish_session_change(nlohmann::json payload) const {
  if (!events_) return;
  events_->publish(new_daemon_event("browser.session", std::move(payload)));
}

}  // namespace vq::browser
