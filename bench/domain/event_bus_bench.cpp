// Publishing on the event bus and fanning envelopes out to readers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/event/merged_receiver.hpp"

namespace {

using vq::DaemonEvent;
using vq::EventBus;
using vq::MergedEventReceiver;

std::shared_ptr<EventBus> make_bus() {
  auto control = vq::open_event_channel().first;
  auto stream = vq::open_event_channel().first;
  return EventBus::with_stream(control, stream);
}

DaemonEvent sample_event(const char* name) {
  return vq::new_daemon_event(name, nlohmann::json{{"sessionId", "ses_1"}, {"turnId", "turn_1"}, {"delta", "hello world"}});
}

// Building one envelope: labels, ids from the payload, the payload's text.
void BM_NewDaemonEvent(benchmark::State& state) {
  const nlohmann::json payload{{"sessionId", "ses_1"}, {"turnId", "turn_1"}, {"delta", "hello world"}};
  for (auto _ : state) benchmark::DoNotOptimize(vq::new_daemon_event("text_delta", payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDaemonEvent);

// Publishing with nobody subscribed: the envelope is dropped.
void BM_PublishNoReader(benchmark::State& state) {
  auto bus = make_bus();
  const DaemonEvent ev = sample_event("text_delta");
  for (auto _ : state) bus->publish(ev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoReader);

// One thread publishes and drains N readers in turn: the cost of a send plus N copies out.
void BM_PublishFanOutDrained(benchmark::State& state) {
  auto bus = make_bus();
  const auto readers = static_cast<std::size_t>(state.range(0));
  std::vector<MergedEventReceiver> rx;
  for (std::size_t i = 0; i < readers; ++i) rx.push_back(bus->subscribe());
  const DaemonEvent delta = sample_event("text_delta");
  const DaemonEvent control = sample_event("tool_started");
  std::int64_t n = 0;
  for (auto _ : state) {
    bus->publish((n++ & 1) ? delta : control);
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * readers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishFanOutDrained)->Arg(1)->Arg(8);

// 8 reader tasks on the runtime wait in recv() while one thread publishes a burst; the burst
// stays within a channel's capacity so nobody lags. Time covers publishing and delivery.
void BM_PublishToEightWaitingReaders(benchmark::State& state) {
  auto rt = vq::rt::Runtime::create(vq::rt::RuntimeOptions{.worker_threads = 4});
  constexpr int kReaders = 8;
  constexpr int kBurst = 2048;
  const DaemonEvent ev = sample_event("text_delta");
  for (auto _ : state) {
    auto bus = make_bus();
    std::atomic<int> delivered{0};
    std::vector<vq::rt::JoinHandle<void>> handles;
    for (int i = 0; i < kReaders; ++i) {
      auto rx = std::make_shared<MergedEventReceiver>(bus->subscribe());
      handles.push_back(vq::rt::spawn([](std::shared_ptr<MergedEventReceiver> r, std::atomic<int>* count) -> vq::rt::Task<void> {
        for (int k = 0; k < kBurst; ++k) {
          auto item = co_await r->recv();
          if (!std::holds_alternative<DaemonEvent>(item)) break;
          count->fetch_add(1, std::memory_order_relaxed);
        }
      }(rx, &delivered)));
    }
    for (int k = 0; k < kBurst; ++k) bus->publish(ev);
    for (auto& h : handles) rt->block_on(h.join());
    if (delivered.load() != kReaders * kBurst) state.SkipWithError("lost deliveries");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBurst * kReaders), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishToEightWaitingReaders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
