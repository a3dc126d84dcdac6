#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/runtime/channel.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/runtime_test_support.hpp"

namespace vq::rt {
namespace {

using namespace std::chrono_literals;
using testing::abort_and_join;
using testing::RuntimeTest;
using testing::wake_then_cancel;
using testing::yield;

template <class T>
T value_of(const broadcast::Received<T>& r) {
  EXPECT_EQ(r.index(), 0u) << "expected a value";
  return r.index() == 0 ? std::get<0>(r) : T{};
}

TEST_F(RuntimeTest, OneshotDeliversOnceAndReportsAGoneSide) {
  run([]() -> Task<void> {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto sender = spawn([](oneshot::Sender<std::string> tx) -> Task<bool> {
      co_await yield();
      co_return tx.send("approved");
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), "approved");
    EXPECT_TRUE(co_await sender.join());

    // Sender dropped without sending: the receiver sees the end, not a hang.
    auto [tx2, rx2] = oneshot::channel<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);

    // Receiver dropped: send fails.
    auto [tx3, rx3] = oneshot::channel<int>();
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
  }());
}

TEST_F(RuntimeTest, BoundedChannelMakesSendersWaitForRoomAndKeepsOrder) {
  run([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(2);
    int v = 1;
    EXPECT_EQ(tx.try_send(std::move(v)), mpsc::TrySend::sent);
    v = 2;
    EXPECT_EQ(tx.try_send(std::move(v)), mpsc::TrySend::sent);
    v = 3;
    EXPECT_EQ(tx.try_send(std::move(v)), mpsc::TrySend::full);
    EXPECT_EQ(v, 3);  // not moved from when not sent

    auto blocked = spawn([](mpsc::Sender<int> tx) -> Task<bool> { co_return co_await tx.send(3); }(tx));
    co_await yield();
    EXPECT_FALSE(blocked.is_finished());
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE(co_await blocked.join());

    // Several producers: each one's values arrive in its own order.
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < 4; ++p) {
      producers.push_back(spawn([](mpsc::Sender<int> tx, int p) -> Task<void> {
        for (int i = 0; i < 25; ++i) co_await tx.send(p * 100 + i);
      }(tx, p)));
    }
    { auto last = std::move(tx); }
    std::vector<int> next(4, 0);
    int seen = 0;
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    while (auto got = co_await rx.recv()) {
      const int p = *got / 100;
      EXPECT_EQ(*got % 100, next[p]++);
      ++seen;
    }
    EXPECT_EQ(seen, 100);  // and then the end: every sender is gone
    for (auto& p : producers) co_await p.join();
  }());
}

TEST_F(RuntimeTest, DroppedReceiverFailsWaitingAndLaterSenders) {
  run([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto waiting = spawn([](mpsc::Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
    auto watching = spawn([](mpsc::Sender<int> tx) -> Task<void> { co_await tx.closed(); }(tx));
    auto quietly = spawn([](mpsc::Sender<int> tx) -> Task<bool> { co_return co_await tx.closed_quietly(); }(tx));
    auto aborted = spawn([](mpsc::Sender<int> tx) -> Task<bool> { co_return co_await tx.closed_quietly(); }(tx));
    co_await yield();
    EXPECT_FALSE(watching.is_finished());
    EXPECT_FALSE(co_await abort_and_join(std::move(aborted)));  // its wait was cancelled: no close seen
    { auto gone = std::move(rx); }
    EXPECT_FALSE(co_await waiting.join());
    co_await watching.join();  // woken by the receiver's going
    EXPECT_TRUE(co_await quietly.join());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(3));

    auto [utx, urx] = mpsc::unbounded_channel<int>();
    EXPECT_TRUE(utx.send(1));
    urx.close();
    EXPECT_FALSE(utx.send(2));
    EXPECT_EQ(co_await urx.recv(), 1);  // what was queued before close is still delivered
    EXPECT_EQ(co_await urx.recv(), std::nullopt);
  }());
}

TEST_F(RuntimeTest, CancelledReceiveLosesNoValue) {
  run([]() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    const auto* sender = &tx;
    EXPECT_TRUE(co_await wake_then_cancel(rx.recv(), [sender] { sender->send(7); }));
    EXPECT_EQ(rx.try_recv(), 7);

    auto [btx, brx] = broadcast::channel<int>(4);
    const auto* bsender = &btx;
    EXPECT_TRUE(co_await wake_then_cancel(brx.recv(), [bsender] { bsender->send(8); }));
    auto left = brx.try_recv();
    EXPECT_TRUE(left && value_of(*left) == 8);

    EXPECT_EQ(co_await timeout(2ms, rx.recv()), std::nullopt);
    EXPECT_TRUE(tx.send(9));
    EXPECT_EQ(co_await rx.recv(), 9);
  }());
}

TEST_F(RuntimeTest, SenderLearnsThatTheReceiverWentWhileWaiting) {
  run([]() -> Task<void> {
    for (bool drop : {true, false}) {
      auto [tx, rx] = mpsc::channel<int>(1);
      auto rx_holder = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
      auto waiter = spawn([](mpsc::Sender<int> s) -> Task<void> { co_await s.closed(); }(tx));
      EXPECT_FALSE(co_await timeout(20ms, waiter.join()));  // still open
      if (drop) {
        rx_holder.reset();
      } else {
        rx_holder->close();
      }
      EXPECT_TRUE(co_await timeout(5s, waiter.join())) << drop;
      EXPECT_FALSE(co_await tx.send(1));
    }
  }());
}

TEST_F(RuntimeTest, LaggingBroadcastReceiverIsToldWhatItMissedWhileAFastOneLosesNothing) {
  run([]() -> Task<void> {
    constexpr int kCapacity = 8;
    auto [tx, fast] = broadcast::channel<int>(kCapacity);
    auto slow = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);

    for (int i = 0; i < kCapacity + 5; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      EXPECT_EQ(value_of(co_await fast.recv()), i);
    }
    auto lag = co_await slow.recv();
    EXPECT_EQ(lag.index(), 1u);
    if (lag.index() == 1) {
      EXPECT_EQ(std::get<broadcast::Lagged>(lag).missed, 5u);
    }
    for (int i = 5; i < kCapacity + 5; ++i) EXPECT_EQ(value_of(co_await slow.recv()), i);

    // Once the sender is gone, what is left is still read, then Closed.
    tx.send(99);
    { auto gone = std::move(tx); }
    EXPECT_EQ(value_of(co_await slow.recv()), 99);
    EXPECT_EQ((co_await slow.recv()).index(), 2u);
    EXPECT_EQ(value_of(co_await fast.recv()), 99);
  }());
}

// A weighed ring lets go of its oldest values once those held for readers behind weigh more than
// its bound, long before it is full: a reader behind is told what it lost; one that keeps up
// loses nothing; a value heavier than the bound alone is still held.
TEST_F(RuntimeTest, WeighedBroadcastRingLetsGoOfTheOldestPastItsWeight) {
  run([]() -> Task<void> {
    std::size_t (*weigh)(const std::string&) = [](const std::string& v) { return v.size(); };
    auto [tx, fast] = broadcast::weighed_channel<std::string>(64, weigh, 100);
    auto slow = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
      tx.send(std::string(30, static_cast<char>('a' + i)));
      EXPECT_EQ(value_of(co_await fast.recv()), std::string(30, static_cast<char>('a' + i)));
    }
    // Held for the slow reader: the last three (90 of 100); the first seven are lost to it.
    auto lag = co_await slow.recv();
    EXPECT_EQ(lag.index(), 1u);
    if (lag.index() == 1) {
      EXPECT_EQ(std::get<broadcast::Lagged>(lag).missed, 7u);
    }
    for (int i = 7; i < 10; ++i) EXPECT_EQ(value_of(co_await slow.recv()), std::string(30, static_cast<char>('a' + i)));
    EXPECT_FALSE(slow.try_recv());

    // Read by all, nothing is held: a heavy value makes no one lose anything.
    tx.send(std::string(60, 'x'));
    tx.send(std::string(30, 'y'));
    for (auto* rx : {&fast, &slow}) {
      EXPECT_EQ(value_of(co_await rx->recv()), std::string(60, 'x'));
      EXPECT_EQ(value_of(co_await rx->recv()), std::string(30, 'y'));
    }
    // A value past the bound on its own is held, for a reader that has not read it.
    tx.send(std::string(150, 'z'));
    EXPECT_EQ(value_of(co_await fast.recv()), std::string(150, 'z'));
    tx.send(std::string(10, 'w'));
    lag = co_await slow.recv();
    EXPECT_EQ(lag.index(), 1u);
    if (lag.index() == 1) {
      EXPECT_EQ(std::get<broadcast::Lagged>(lag).missed, 1u);
    }
    EXPECT_EQ(value_of(co_await slow.recv()), std::string(10, 'w'));
    EXPECT_EQ(value_of(co_await fast.recv()), std::string(10, 'w'));
  }());
}

// Each receiver is bounded alone, by the values it wants and has not read: another's values,
// however heavy and however far behind the others are, never push out one of its own, and a
// value nobody wants is not held at all. What all hold together, each value counted once, stays
// within the total bound at the cost of the receiver furthest behind.
TEST(Broadcast, ReceiversAreBoundedAloneByTheValuesTheyWant) {
  {
    std::size_t (*weigh)(const std::string&) = [](const std::string& v) { return v.size(); };
    auto [tx, all] = broadcast::weighed_channel<std::string>(64, weigh, 100, 150);
    auto wants = [](char c) { return [c](const std::string& v) { return v.front() == c; }; };
    auto mine = tx.subscribe(wants('m'));
    auto other = tx.subscribe(wants('o'));
    EXPECT_EQ(tx.send(std::string(40, 'm')), 2u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tx.send(std::string(30, 'o')), 2u);
    EXPECT_EQ(tx.send(std::string(10, 'n')), 1u);  // only `all` wants it
    EXPECT_EQ(tx.held_weight(), 40u + 3 * 30 + 10);  // all: 3 o's and n; other: the same o's; mine: m
    // The one that wants everything lost its oldest; the others are told of no loss of their own.
    auto first = all.try_recv();
    ASSERT_TRUE(first && first->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*first).missed, 4u);
    auto kept = mine.try_recv();
    ASSERT_TRUE(kept && kept->index() == 0);
    EXPECT_EQ(std::get<0>(*kept), std::string(40, 'm'));
    EXPECT_FALSE(mine.try_recv());
    auto lost = other.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 3u);

    // Past the total bound the receiver furthest behind lets go of its oldest: `behind`, whose
    // oldest value came first, rather than `own`, which holds more but of later values.
    auto [total, first_rx] = broadcast::weighed_channel<std::string>(64, weigh, 1000, 150);
    { auto gone = std::move(first_rx); }
    auto own = total.subscribe(wants('m'));
    auto behind = total.subscribe(wants('o'));
    for (int i = 0; i < 2; ++i) total.send(std::string(30, 'o'));
    for (int i = 0; i < 2; ++i) total.send(std::string(40, 'm'));
    total.send(std::string(30, 'o'));  // 170 held: past 150
    EXPECT_EQ(total.held_weight(), 140u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(value_of(*own.try_recv()), std::string(40, 'm'));
    lost = behind.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 1u);

    // A receiver stuck behind one huge old value lets go of it, down to nothing, rather than a
    // receiver that keeps up paying for it.
    auto [huge, huge_rx] = broadcast::weighed_channel<std::string>(64, weigh, 1000, 150);
    { auto gone = std::move(huge_rx); }
    auto stuck = huge.subscribe(wants('o'));
    auto keeps_up = huge.subscribe(wants('m'));
    huge.send(std::string(120, 'o'));
    for (int i = 0; i < 2; ++i) huge.send(std::string(20, 'm'));  // 160 held: past 150
    EXPECT_EQ(huge.held_weight(), 40u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(value_of(*keeps_up.try_recv()), std::string(20, 'm'));
    lost = stuck.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 1u);
  }
}

// Past the total bound, a receiver whose consumer holds back what it was given pays first, all
// it holds if need be, however recent its values: a reader open for long that keeps up (its oldest
// value came first) loses nothing to readers opened since by clients that never read. Only once
// no held-back receiver has anything left to let go does the one furthest behind pay.
TEST(Broadcast, PastTheTotalTheReceiversHeldBackByTheirConsumersPayFirst) {
  std::size_t (*weigh)(const std::string&) = [](const std::string& v) { return v.size(); };
  auto wants = [](std::string_view of) {
    return [of = std::string(of)](const std::string& v) { return of.find(v.front()) != std::string::npos; };
  };
  {
    auto [tx, first_rx] = broadcast::weighed_channel<std::string>(64, weigh, 1000, 150);
    { auto gone = std::move(first_rx); }
    auto old_reader = tx.subscribe(wants("ac"));  // open from the start, one value behind
    old_reader.set_standing([] { return false; });
    tx.send(std::string(30, 'a'));
    auto stuck = tx.subscribe(wants("s"));  // opened later; its client takes nothing
    stuck.set_standing([] { return true; });
    for (int i = 0; i < 2; ++i) tx.send(std::string(50, 's'));
    tx.send(std::string(30, 'c'));  // 160 held: past 150
    EXPECT_EQ(tx.held_weight(), 110u);
    EXPECT_EQ(value_of(*old_reader.try_recv()), std::string(30, 'a'));
    EXPECT_EQ(value_of(*old_reader.try_recv()), std::string(30, 'c'));
    auto lost = stuck.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 1u);
    EXPECT_EQ(value_of(*stuck.try_recv()), std::string(50, 's'));
  }
  {
    // Every value the held-back receiver holds is held by another too: it lets go of all of them
    // but the one just sent, and then the one furthest behind pays.
    auto [tx, first_rx] = broadcast::weighed_channel<std::string>(64, weigh, 1000, 150);
    { auto gone = std::move(first_rx); }
    auto reader = tx.subscribe();
    reader.set_standing([] { return false; });
    tx.send(std::string(60, 'x'));
    auto never_reads = tx.subscribe();
    never_reads.set_standing([] { return true; });
    for (int i = 0; i < 2; ++i) tx.send(std::string(40, 'y'));
    tx.send(std::string(30, 'z'));  // 170 held: past 150
    EXPECT_EQ(tx.held_weight(), 110u);
    auto lost = never_reads.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 2u);
    EXPECT_EQ(value_of(*never_reads.try_recv()), std::string(30, 'z'));
    lost = reader.try_recv();
    ASSERT_TRUE(lost && lost->index() == 1);
    EXPECT_EQ(std::get<broadcast::Lagged>(*lost).missed, 1u);
    EXPECT_EQ(value_of(*reader.try_recv()), std::string(40, 'y'));
  }
}

// A value read shared is the one the channel holds, whichever receiver reads it, and it counts
// against the channel's bounds until its last holder, queue or reader, lets it go.
TEST(Broadcast, AValueReadSharedIsTheChannelsOwnAndCountsUntilLetGo) {
  std::size_t (*weigh)(const std::string&) = [](const std::string& v) { return v.size(); };
  auto [tx, a] = broadcast::weighed_channel<std::string>(64, weigh, 1000, 1000);
  auto b = a.resubscribe();
  tx.send(std::string(100, 'x'));
  auto shared = [](const broadcast::Receiver<std::string>& rx) {
    auto got = rx.try_recv_shared([](std::shared_ptr<const std::string> v) { return v; });
    return got && got->index() == 0 ? std::get<0>(*got) : nullptr;
  };
  auto from_a = shared(a);
  ASSERT_TRUE(from_a);
  EXPECT_EQ(*from_a, std::string(100, 'x'));
  auto from_b = shared(b);
  EXPECT_EQ(from_b.get(), from_a.get());
  EXPECT_EQ(tx.held_weight(), 100u);  // no queue holds it now, its readers do
  from_a.reset();
  EXPECT_EQ(tx.held_weight(), 100u);
  from_b.reset();
  EXPECT_EQ(tx.held_weight(), 0u);
}

TEST_F(RuntimeTest, BroadcastFansOutToManyConcurrentReceivers) {
  run([]() -> Task<void> {
    constexpr int kValues = 200;
    auto [tx, first] = broadcast::channel<int>(kValues);  // large enough that no one lags
    std::vector<JoinHandle<long>> readers;
    for (int r = 0; r < 8; ++r) {
      readers.push_back(spawn([](broadcast::Receiver<int> rx) -> Task<long> {
        long sum = 0;
        int expected = 0;
        for (;;) {
          auto got = co_await rx.recv();
          if (got.index() == 2) break;
          EXPECT_EQ(got.index(), 0u);
          EXPECT_EQ(std::get<0>(got), expected++);
          sum += std::get<0>(got);
        }
        co_return sum;
      }(tx.subscribe())));
    }
    { auto unused = std::move(first); }
    for (int i = 0; i < kValues; ++i) {
      tx.send(i);
      if (i % 16 == 0) co_await yield();
    }
    { auto gone = std::move(tx); }
    for (auto& r : readers) EXPECT_EQ(co_await r.join(), long{kValues} * (kValues - 1) / 2);
  }());
}

// A value is released as soon as every receiver subscribed when it was sent has read it or
// gone; the channel holds nothing its readers have consumed, whatever its capacity.
TEST_F(RuntimeTest, BroadcastReleasesValuesOnceEveryReceiverIsDone) {
  run([]() -> Task<void> {
    using Value = std::shared_ptr<int>;
    struct Case {
      const char* name;
      bool first_reads;
      bool second_reads;  // else the second receiver is dropped without reading
    };
    for (const Case& c : {Case{"both read", true, true}, Case{"one reads, one drops", true, false},
                          Case{"both drop", false, false}}) {
      auto [tx, first] = broadcast::channel<Value>(64);
      std::optional<broadcast::Receiver<Value>> second = tx.subscribe();
      std::optional<broadcast::Receiver<Value>> first_rx = std::move(first);
      std::vector<std::weak_ptr<int>> sent;
      for (int i = 0; i < 3; ++i) {
        auto v = std::make_shared<int>(i);
        sent.push_back(v);
        EXPECT_EQ(tx.send(std::move(v)), 2u) << c.name;
      }
      auto settle = [&](std::optional<broadcast::Receiver<Value>>& rx, bool reads) -> Task<void> {
        if (!reads) {
          rx.reset();
          co_return;
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(*value_of(co_await rx->recv()), i) << c.name;
      };
      co_await settle(first_rx, c.first_reads);
      for (const auto& w : sent) EXPECT_FALSE(w.expired()) << c.name << ": the second receiver still needs it";
      co_await settle(second, c.second_reads);
      for (const auto& w : sent) EXPECT_TRUE(w.expired()) << c.name << ": every receiver is done with it";
    }
    // A receiver that lagged counts only for what was still held when it caught up.
    auto [tx, fast] = broadcast::channel<Value>(2);
    auto slow = tx.subscribe();
    std::vector<std::weak_ptr<int>> sent;
    for (int i = 0; i < 4; ++i) {
      auto v = std::make_shared<int>(i);
      sent.push_back(v);
      tx.send(std::move(v));
      EXPECT_EQ(*value_of(co_await fast.recv()), i);
    }
    EXPECT_EQ((co_await slow.recv()).index(), 1u);
    EXPECT_EQ(*value_of(co_await slow.recv()), 2);
    EXPECT_EQ(*value_of(co_await slow.recv()), 3);
    for (const auto& w : sent) EXPECT_TRUE(w.expired());
  }());
}

// The ring's slots are made as values are sent: order, lag counts and releases hold while it
// grows (values held by a slow receiver move with their slots) and after it wraps.
TEST_F(RuntimeTest, BroadcastRingGrowsOnDemandWithoutLosingHeldValues) {
  run([]() -> Task<void> {
    using Value = std::shared_ptr<std::string>;
    auto text = [](std::size_t i) { return "value " + std::to_string(i) + std::string(64, 'x'); };
    for (std::size_t capacity : {std::size_t{1}, std::size_t{5}, std::size_t{13}, std::size_t{64}}) {
      auto [tx, fast] = broadcast::channel<Value>(capacity);
      auto slow = tx.subscribe();
      std::optional<broadcast::Receiver<Value>> dropped = tx.subscribe();
      std::optional<broadcast::Receiver<Value>> late;
      const std::size_t total = 3 * capacity + 2;
      const std::size_t late_from = capacity / 2;
      std::vector<std::weak_ptr<std::string>> sent;
      for (std::size_t i = 0; i < total; ++i) {
        if (i == late_from) late = tx.subscribe();  // joins while the ring is still growing
        auto v = std::make_shared<std::string>(text(i));
        sent.push_back(v);
        tx.send(std::move(v));
        EXPECT_EQ(*value_of(co_await fast.recv()), text(i)) << capacity;
      }
      // Only the last `capacity` values can still be held; the older ones are gone.
      for (std::size_t i = 0; i + capacity < total; ++i) EXPECT_TRUE(sent[i].expired()) << capacity << " " << i;
      for (auto* rx : {&slow, &*late}) {
        auto lag = co_await rx->recv();
        EXPECT_EQ(lag.index(), 1u) << capacity;
        if (lag.index() != 1) continue;
        const std::size_t first = total - capacity;
        const std::size_t subscribed = rx == &slow ? 0 : late_from;
        EXPECT_EQ(std::get<broadcast::Lagged>(lag).missed, first - subscribed) << capacity;
        for (std::size_t i = first; i < total; ++i) {
          EXPECT_EQ(*value_of(co_await rx->recv()), text(i)) << capacity;
        }
        EXPECT_EQ(rx->try_recv(), std::nullopt) << capacity;
      }
      // The last reader still holding them goes: nothing is kept.
      for (std::size_t i = total - capacity; i < total; ++i) EXPECT_FALSE(sent[i].expired()) << capacity;
      dropped.reset();
      for (const auto& w : sent) EXPECT_TRUE(w.expired()) << capacity;
    }
  }());
}

TEST_F(RuntimeTest, BroadcastWithoutReceiversDropsTheValue) {
  run([]() -> Task<void> {
    auto [tx, rx] = broadcast::channel<int>(2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv(), std::nullopt);  // starts after what was sent before it
    co_return;
  }());
}

}  // namespace
}  // namespace vq::rt

namespace vq::rt {
namespace {

// A receiver that gathers values before its transport writes them keeps every value it took
// counted (against its channel and the shared budget) until it says it is done with them; one
// that does not keeps only the last. Whatever is still held goes back when the channel ends.
TEST(WeighedChannel, KeptValuesStayCountedUntilReleased) {
  auto budget = std::make_shared<mpsc::WeightBudget>(100);
  const auto weight = [](const std::string& s) { return s.size(); };
  auto [tx, rx] = mpsc::weighed_channel<std::string>(100, +weight, budget);
  auto [other_tx, other_rx] = mpsc::weighed_channel<std::string>(50, +weight, budget);

  ASSERT_EQ(tx.try_send(std::string(10, 'a')), mpsc::TrySend::sent);
  ASSERT_EQ(rx.try_recv(), std::string(10, 'a'));
  EXPECT_EQ(budget->used(), 10u);  // taken last: still being written
  rx.keep_taken();                 // from now on every value taken stays counted
  EXPECT_EQ(budget->used(), 0u);
  for (char c : {'b', 'c', 'd'}) ASSERT_EQ(tx.try_send(std::string(20, c)), mpsc::TrySend::sent);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_EQ(tx.progress().held, 60u);
  EXPECT_EQ(tx.progress().queued, 0u);
  // The budget the kept values hold is not there for another channel.
  ASSERT_EQ(other_tx.try_send(std::string(30, 'x')), mpsc::TrySend::sent);
  EXPECT_TRUE(other_tx.budget_has_room(10));
  EXPECT_FALSE(other_tx.budget_has_room(20));
  EXPECT_EQ(other_tx.try_send(std::string(20, 'y')), mpsc::TrySend::full);

  const auto release = rx.kept_release();
  release(2);  // the two oldest are on the wire
  EXPECT_EQ(budget->used(), 50u);
  EXPECT_EQ(tx.progress().held, 20u);
  EXPECT_EQ(other_tx.try_send(std::string(20, 'y')), mpsc::TrySend::sent);
  release(5);  // more than are kept: only what is kept goes back
  EXPECT_EQ(budget->used(), 50u);
  EXPECT_EQ(tx.progress().held, 0u);

  ASSERT_EQ(tx.try_send(std::string(15, 'e')), mpsc::TrySend::sent);
  ASSERT_TRUE(rx.try_recv());
  { auto gone = std::move(rx); }  // the channel ends with a kept value
  EXPECT_EQ(budget->used(), 50u);
  release(1);  // a late word from the transport gives nothing back twice
  EXPECT_EQ(budget->used(), 50u);
}

// A piece its transport has written out stops counting once the receiver says so; a watch sees
// what the channel holds and since when nothing of it was taken, keeps nothing alive, and ends it
// as a failure with everything it held given back.
TEST(WeighedChannel, WrittenPieceIsLetGoAndAWatchSeesAndEndsIdleHolders) {
  auto budget = std::make_shared<mpsc::WeightBudget>(100);
  const auto weight = [](const std::string& s) { return s.size(); };
  auto [tx, rx] = mpsc::weighed_channel<std::string>(100, +weight, budget);
  const mpsc::Watch<std::string> watch = tx.watch();
  ASSERT_TRUE(watch.look());
  EXPECT_EQ(watch.look()->held, 0u);

  ASSERT_EQ(tx.try_send(std::string(10, 'a')), mpsc::TrySend::sent);
  ASSERT_TRUE(rx.try_recv());
  rx.release_taken();  // written out
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(watch.look()->held, 0u);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(tx.try_send(std::string(30, 'b')), mpsc::TrySend::sent);
  ASSERT_TRUE(rx.try_recv());  // taken, being written
  ASSERT_EQ(tx.try_send(std::string(20, 'c')), mpsc::TrySend::sent);
  const auto look = watch.look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->held, 50u);
  EXPECT_GE(look->idle_from, before);
  EXPECT_EQ(budget->used(), 50u);

  watch.abort();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(watch.look());
  EXPECT_TRUE(rx.aborted());
  EXPECT_EQ(tx.try_send(std::string(1, 'd')), mpsc::TrySend::closed);
  EXPECT_FALSE(watch.gone());
  { auto gone_tx = std::move(tx); auto gone_rx = std::move(rx); }
  EXPECT_TRUE(watch.gone());
  watch.abort();  // nothing left to end
}

}  // namespace
}  // namespace vq::rt
