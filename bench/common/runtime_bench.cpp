// Cost of spawning tasks and of broadcast fan-out on the async runtime.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/runtime/channel.hpp"
#include "common/runtime/runtime.hpp"

namespace {

using vq::rt::JoinHandle;
using vq::rt::Runtime;
using vq::rt::Task;

Task<int> trivial(int v) { co_return v; }

// One spawn and its join, back to back.
void BM_SpawnJoin(benchmark::State& state) {
  auto rt = Runtime::create({.worker_threads = 4});
  rt->block_on([](benchmark::State* s) -> Task<void> {
    for (auto _ : *s) {
      auto h = vq::rt::spawn(trivial(1));
      benchmark::DoNotOptimize(co_await h.join());
    }
  }(&state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Many spawns in flight, then all joins.
void BM_SpawnBatch(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  auto rt = Runtime::create({.worker_threads = 4});
  rt->block_on([](benchmark::State* s, int batch) -> Task<void> {
    std::vector<JoinHandle<int>> handles;
    handles.reserve(batch);
    for (auto _ : *s) {
      handles.clear();
      for (int i = 0; i < batch; ++i) handles.push_back(vq::rt::spawn(trivial(i)));
      for (auto& h : handles) benchmark::DoNotOptimize(co_await h.join());
    }
  }(&state, batch));
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnBatch)->Arg(1000)->UseRealTime();

Task<long> drain(vq::rt::broadcast::Receiver<std::shared_ptr<const int>> rx) {
  long n = 0;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.index() == 2) break;
    ++n;
  }
  co_return n;
}

// One publisher, eight receiver tasks, capacity 4096 (the event bus's shape): time until every
// receiver has seen every value.
void BM_BroadcastFanout8(benchmark::State& state) {
  const auto values = static_cast<int>(state.range(0));
  auto rt = Runtime::create({.worker_threads = 4});
  rt->block_on([](benchmark::State* s, int values) -> Task<void> {
    for (auto _ : *s) {
      auto [tx, first] = vq::rt::broadcast::channel<std::shared_ptr<const int>>(4096);
      std::vector<JoinHandle<long>> readers;
      for (int r = 0; r < 8; ++r) readers.push_back(vq::rt::spawn(drain(tx.subscribe())));
      { auto unused = std::move(first); }
      auto payload = std::make_shared<const int>(1);
      for (int i = 0; i < values; ++i) tx.send(payload);
      { auto done = std::move(tx); }
      long seen = 0;
      for (auto& r : readers) seen += co_await r.join();
      if (seen != 8L * values) s->SkipWithError("a receiver lagged");
    }
  }(&state, values));
  state.SetItemsProcessed(state.iterations() * values * 8);
}
BENCHMARK(BM_BroadcastFanout8)->Arg(1000)->Arg(4000)->UseRealTime();

}  // namespace
