// What all readers of one bus channel hold together: readers that each stay within their own
// bound but together pass the channel's total make the one furthest behind pay, never one that
// keeps up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "domain/event/event_bus.hpp"
#include "domain/event/merged_receiver.hpp"

namespace vq {
namespace {

// Every envelope a reader has waiting, and what it was told it lost.
struct Drained {
  std::vector<int> numbers;
  std::uint64_t missed = 0;
};

Drained drain_reader(MergedEventReceiver& reader) {
  Drained out;
  while (auto item = reader.try_recv()) {
    if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&*item)) {
      out.missed += lost->missed;
    } else if (auto* e = std::get_if<DaemonEvent>(&*item)) {
      out.numbers.push_back(std::stoi(e->turn_id.value_or("-1")));
    }
  }
  return out;
}

TEST(EventBusTotal, ReadersPastTheTotalTogetherMakeTheOneFurthestBehindPay) {
  auto bus = EventBus::create();
  // Three readers of a session each, each left 24 MiB behind (within its own bound of 32 MiB):
  // 72 MiB together, past the channel's total. One more reader reads as the events come.
  constexpr int kPerReader = 24;
  const std::string mib(1 << 20, 'x');
  static_assert(kPerReader * (1 << 20) < kEventChannelHeldBytes);
  static_assert(3 * kPerReader * (1 << 20) > kEventChannelTotalBytes);
  MergedEventReceiver first = bus->subscribe_session("ses-first");
  MergedEventReceiver second = bus->subscribe_session("ses-second");
  MergedEventReceiver third = bus->subscribe_session("ses-third");
  MergedEventReceiver keeping_up = bus->subscribe_session("ses-keeping-up");
  std::vector<int> kept;
  const auto publish = [&](const std::string& session, int n) {
    bus->publish(new_daemon_event("turn_completed", nlohmann::json{{"sessionId", session}, {"turnId", std::to_string(n)}, {"reply", mib}}));
    bus->publish(new_daemon_event("turn_completed", nlohmann::json{{"sessionId", "ses-keeping-up"}, {"turnId", std::to_string(n)}}));
    const Drained now = drain_reader(keeping_up);
    EXPECT_EQ(now.missed, 0u);
    kept.insert(kept.end(), now.numbers.begin(), now.numbers.end());
    EXPECT_LE(bus->control_sender().held_weight(), kEventChannelTotalBytes) << session << " " << n;
  };
  int n = 0;
  for (const char* session : {"ses-first", "ses-second", "ses-third"})
    for (int i = 0; i < kPerReader; ++i) publish(session, n++);

  // The first, furthest behind, lost its oldest and keeps its newest; the others lost nothing.
  const Drained behind = drain_reader(first);
  EXPECT_GT(behind.missed, 0u);
  ASSERT_FALSE(behind.numbers.empty());
  EXPECT_EQ(behind.numbers.back(), kPerReader - 1);
  EXPECT_EQ(behind.missed + behind.numbers.size(), static_cast<std::uint64_t>(kPerReader));
  for (auto* reader : {&second, &third}) {
    const Drained whole = drain_reader(*reader);
    EXPECT_EQ(whole.missed, 0u);
    EXPECT_EQ(whole.numbers.size(), static_cast<std::size_t>(kPerReader));
  }
  // The reader that kept up has every one of its own.
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(kept[static_cast<std::size_t>(i)], i);
  EXPECT_GT(bus->lag_stats()->control_lagged_total, 0u);
}

}  // namespace
}  // namespace vq
