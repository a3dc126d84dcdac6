// Decoding the frames of a streamed model answer: one per text delta, so the cost per frame
// bounds how fast a fast model's answer can be passed on.
#include <benchmark/benchmark.h>

#include "domain/model/model_event.hpp"

namespace {

void BM_DecodeContentFrame(benchmark::State& state) {
  const std::string frame = vq::model_event_frame(vq::ModelEvent::content(std::string(static_cast<std::size_t>(state.range(0)), 'x')));
  for (auto _ : state) benchmark::DoNotOptimize(vq::decode_driver_frame(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeContentFrame)->Arg(16)->Arg(1024);

void BM_DecodeToolCallFrame(benchmark::State& state) {
  std::string arguments = R"({"path":"src/main.cpp","lines":[1,2,3],"content":")" + std::string(2000, 'y') + "\"}";
  const std::string frame = vq::model_event_frame(vq::ModelEvent{vq::ModelToolCall{"call_1", "write_file", arguments}});
  for (auto _ : state) benchmark::DoNotOptimize(vq::decode_driver_frame(frame));
}
BENCHMARK(BM_DecodeToolCallFrame);

}  // namespace
