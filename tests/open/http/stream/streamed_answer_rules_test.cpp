// The rule every streamed answer follows, on its channel alone (no handler, no socket): an event
// as large as the client's bound goes alone at the client's pace, and a reader of the bus stands
// by its own client's progress when the bus's total is past its bound.
#include "open/http/stream/stream.hpp"

#include "common/runtime/runtime.hpp"
#include "domain/event/event_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

namespace vq::http {
namespace {

using namespace std::chrono_literals;

// A turn's end of a long reply is larger than the client's whole bound and follows another large
// event still being written. A client that takes what it is sent (its transport reports progress
// while it writes the event before) is not ended, however long that takes: the large event waits
// behind what is queued and written, then goes alone. One that stops taking is ended as before.
TEST(StreamedAnswerRules, AnEventLargerThanTheBoundWaitsAtTheClientsPaceBehindOneBeingWritten) {
  auto rt = rt::Runtime::create({.worker_threads = 2});
  const std::string before(kStreamedAnswerBacklogBytes + (8 << 20), 'b');
  const std::string small(1 << 20, 's');
  const std::string end(kStreamedAnswerBacklogBytes + (16 << 20), 'e');
  for (const bool keeps_taking : {true, false}) {
    SCOPED_TRACE(keeps_taking ? "keeps taking" : "stops taking");
    auto [tx, rx] = streamed_answer_channel();
    ASSERT_TRUE(rt->block_on(rt::timeout(10s, queue_chunk(tx, before))).value_or(false));
    ASSERT_TRUE(rx.try_recv().has_value());  // the transport writes it from now on
    ASSERT_TRUE(rt->block_on(rt::timeout(10s, queue_chunk(tx, small))).value_or(false));
    auto queued = rt::spawn(queue_chunk(tx, end));
    // Three seconds of writing the event before, the client taking some of it every 300 ms.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(300ms);
      if (keeps_taking) rx.note_progress();
    }
    if (!keeps_taking) {
      EXPECT_FALSE(rt->block_on(rt::timeout(10s, std::move(queued).join())).value_or(true));
      EXPECT_TRUE(rx.aborted());
      continue;
    }
    EXPECT_FALSE(rx.aborted());
    rx.release_taken();  // written out
    auto next = rx.try_recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->size(), small.size());
    EXPECT_TRUE(rt->block_on(rt::timeout(10s, std::move(queued).join())).value_or(false));
    next = rx.try_recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->size(), end.size());
    EXPECT_FALSE(rx.aborted());
  }
}

}  // namespace
}  // namespace vq::http
