// The built-in browser's event port: the frame and session-change envelopes it publishes,
// and its subscriber question passed through from the publisher.
#include "domain/browser/browser_event_port.hpp"

#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vq::browser {
namespace {

using nlohmann::json;

class Recording final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  bool has_subscribers() override { return listening; }
  std::mutex mutex;
  std::vector<DaemonEvent> events;
  bool listening = false;
};

TEST(BrowserEventPort, PublishesFramesAndSessionChanges) {
  auto sink = std::make_shared<Recording>();
  const BrowserEventPort port(sink);
  port.publish_frame(BrowserFrame{"ses-1", "iVBORw0K", "png", "screencast", 42, -5, 1280, 720});
  port.publish_session_change(json{{"running", true}, {"sessionId", "ses-1"}, {"extra", {1, 2}}});

  ASSERT_EQ(sink->events.size(), 2u);
  const DaemonEvent& frame = sink->events[0];
  EXPECT_EQ(frame.eventType, "browser.frame");
  EXPECT_EQ(frame.session_id, "ses-1");
  EXPECT_EQ(json::parse(frame.payloadJson), (json{{"sessionId", "ses-1"},
                                                  {"frameSeq", 42},
                                                  {"width", 1280},
                                                  {"height", 720},
                                                  {"dataBase64", "iVBORw0K"},
                                                  {"format", "png"},
                                                  {"source", "screencast"},
                                                  {"capturedAtUnixMs", -5}}));
  EXPECT_TRUE(json::parse(frame.payloadJson).at("frameSeq").is_number_unsigned());

  const DaemonEvent& change = sink->events[1];
  EXPECT_EQ(change.eventType, "browser.session");
  EXPECT_EQ(json::parse(change.payloadJson), (json{{"running", true}, {"sessionId", "ses-1"}, {"extra", {1, 2}}}));
}

TEST(BrowserEventPort, SubscribersAreThePublishersAnswer) {
  auto sink = std::make_shared<Recording>();
  const BrowserEventPort port(sink);
  EXPECT_FALSE(port.has_subscribers());
  sink->listening = true;
  EXPECT_TRUE(port.has_subscribers());

  const BrowserEventPort unwired(nullptr);
  EXPECT_FALSE(unwired.has_subscribers());
  unwired.publish_frame({});  // nothing to publish to, and no failure
  unwired.publish_session_change(json::object());
}

}  // namespace
}  // namespace vq::browser
