// Compaction costs on large histories: shake and soft compaction of 10,000 messages (the
// goal is at most 50 ms each, linear in the number of messages) and the token estimate of
// 1 MB of text (goal at most 5 ms). Each run works on a fresh copy, not counted.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "biz/compaction/context_model.hpp"
#include "biz/compaction/shake.hpp"
#include "biz/compaction/soft_compact.hpp"

namespace {

using namespace vq;
using namespace vq::compaction;

// `n` messages of a coding session: requests, file reads and writes with large results, shell
// runs with logs and short answers, in turns of five messages.
std::vector<FlatMessage> history(std::size_t n) {
  std::string output;
  for (int i = 0; i < 60; ++i) output += "line " + std::to_string(i) + " of output, nothing special here\n";
  std::vector<FlatMessage> out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) {
    const std::string turn = "turn-" + std::to_string(i);
    const std::string id = "call_" + std::to_string(i);
    const std::string path = "src/file_" + std::to_string(i % 50) + ".txt";
    auto add = [&](ModelMessage m) { out.push_back(FlatMessage{std::move(m), turn, out.size(), 0}); };
    add(new_model_message_with_text("please update " + path));
    ModelMessage call;
    call.role = "assistant";
    const char* tool = i % 3 == 0 ? "@velquine.core:file.hash_read" : i % 3 == 1 ? "@velquine.core:file.write" : "@velquine.core:shell.run";
    call.toolCalls.push_back(ModelToolCall{id, tool, nlohmann::json{{"path", path}, {"command", "make test"}}.dump()});
    add(call);
    ModelMessage result;
    result.role = "tool";
    result.toolCallId = id;
    result.content = i % 7 == 0 ? "error: build failed\n" + output : output;
    add(result);
    ModelMessage thought;
    thought.role = "assistant";
    thought.content = "<thought>" + std::string(900, 't') + "</thought>done with " + path;
    add(thought);
    add(new_model_message_with_text("thanks"));
  }
  out.resize(n);
  return out;
}

void BM_Shake(benchmark::State& state) {
  const auto base = history(static_cast<std::size_t>(state.range(0)));
  const auto tail = protected_tail_start(base, 12000, 4);
  const auto options = shake_options(ShakeParams{});
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(shake_messages(messages, options, tail));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Shake)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_SoftCompact(benchmark::State& state) {
  const auto base = history(static_cast<std::size_t>(state.range(0)));
  const auto tail = protected_tail_start(base, 12000, 4);
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(soft_compact_messages(messages, SoftCompactParams{}, tail));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SoftCompact)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_EstimateOneMegabyte(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "Mixed text with ünïcode — 文字 and ASCII words. ";
  for (auto _ : state) benchmark::DoNotOptimize(estimate_text_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EstimateOneMegabyte)->Unit(benchmark::kMicrosecond);

}  // namespace
