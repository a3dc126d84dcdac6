#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/event/merged_receiver.hpp"
#include "infra/event_ordinals/ordinal_event_publisher.hpp"

namespace vq {
namespace {

class OrdinalPublisher : public ::testing::Test {
 protected:
  // Publishes `event` and returns the ordinal it went out with.
  std::uint64_t publish(DaemonEvent event) {
    publisher_.publish(std::move(event));
    auto item = reader_.try_recv();
    if (!item || !std::holds_alternative<DaemonEvent>(*item)) {
      ADD_FAILURE() << "nothing published";
      return 0;
    }
    return std::get<DaemonEvent>(*item).ordinal.value_or(0);
  }
  std::uint64_t of_session(const std::string& id) { return publish(new_daemon_event("e", {{"sessionId", id}})); }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 1});
  std::shared_ptr<EventBus> bus_ = EventBus::create();
  MergedEventReceiver reader_ = bus_->subscribe();
  OrdinalEventPublisher publisher_{bus_};
};

TEST_F(OrdinalPublisher, NumbersEachSessionOnItsOwn) {
  EXPECT_EQ(of_session("A"), 1u);
  EXPECT_EQ(of_session("B"), 1u);
  EXPECT_EQ(of_session("A"), 2u);
  EXPECT_EQ(of_session("A"), 3u);
  // Events of no session share one count; delta events are counted like the rest.
  EXPECT_EQ(publish(new_daemon_event("task.updated", {{"taskId", "t"}})), 1u);
  EXPECT_EQ(publish(new_daemon_event("text_delta", nlohmann::json::array())), 2u);
  EXPECT_EQ(publish(new_daemon_event("text_delta", {{"sessionId", "B"}})), 2u);
}

TEST_F(OrdinalPublisher, SessionKeyFallsBackToThePayloadTrimmed) {
  DaemonEvent e = new_daemon_event("e", {{"session_id", "  S  "}});
  e.session_id = "   ";
  EXPECT_EQ(publish(e), 1u);
  EXPECT_EQ(of_session("S"), 2u);
  DaemonEvent by_thread = new_daemon_event("e", {{"threadId", "S"}});
  by_thread.session_id.reset();
  EXPECT_EQ(publish(by_thread), 3u);
  DaemonEvent not_json = new_daemon_event("e", nullptr);
  not_json.payloadJson = "{not json";
  EXPECT_EQ(publish(not_json), 1u);  // no session
}

TEST_F(OrdinalPublisher, AnOrdinalAlreadySetIsKeptAndCountsNothing) {
  EXPECT_EQ(of_session("A"), 1u);
  DaemonEvent stamped = new_daemon_event("e", {{"sessionId", "A"}});
  stamped.ordinal = 77;
  EXPECT_EQ(publish(stamped), 77u);
  EXPECT_EQ(of_session("A"), 2u);
}

TEST_F(OrdinalPublisher, LeastRecentlyStampedSessionIsForgottenFirst) {
  EXPECT_EQ(of_session("A"), 1u);
  EXPECT_EQ(of_session("B"), 1u);
  EXPECT_EQ(of_session("B"), 2u);  // B stamped again: now the most recent
  for (std::size_t i = 0; i < OrdinalEventPublisher::kDefaultCapacity - 1; ++i) of_session("other-" + std::to_string(i));
  // A was the least recently stamped: it went when the map was full.
  EXPECT_EQ(of_session("B"), 3u);
  EXPECT_EQ(of_session("A"), 1u);
  // Many events of one session lose no count.
  for (int i = 0; i < 5 * 4096; ++i) of_session("B");
  EXPECT_EQ(of_session("B"), 4u + 5 * 4096);
}

TEST(OrdinalPublisherBus, HasSubscribersOnlyWhileSomebodyReads) {
  auto rt = rt::Runtime::create({.worker_threads = 1});
  auto bus = EventBus::create();
  OrdinalEventPublisher publisher(bus);
  EXPECT_FALSE(publisher.has_subscribers());
  publisher.publish(new_daemon_event("e", {{"sessionId", "A"}}));
  {
    MergedEventReceiver reader = bus->subscribe();
    EXPECT_TRUE(publisher.has_subscribers());
  }
  EXPECT_FALSE(publisher.has_subscribers());
}

}  // namespace
}  // namespace vq
