// Reading a full context strategy (done before every model call) and computing its budget.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "domain/session/context_strategy.hpp"

namespace {

const nlohmann::json& full_strategy() {
  static const nlohmann::json value = nlohmann::json::parse(R"({
    "enabled": true, "watermarkMode": "percent", "hardWatermarkPercent": 80, "targetAfterCompactPercent": 35,
    "skipHandoffIfBelowPercent": 45, "defaultContextWindowTokens": 128000, "reserveOutputTokens": 8192,
    "idleCompact": {"warmDelaySeconds": 300, "coldDelaySeconds": 1200},
    "storageGc": {"batchDeleteLimit": 800},
    "pipeline": [{"schemeId": "snap-compact", "priority": 0, "maxUserGoalQuotes": 6},
                 {"schemeId": "shake", "minShakeItemTokens": 32},
                 {"schemeId": "semantic-compact", "pinBudgetRatio": 0.3, "weightError": 2.5},
                 {"schemeId": "handoff", "summaryModelPolicy": "fast_then_same"}]
  })");
  return value;
}

void BM_ReadContextStrategy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vq::read_context_strategy(full_strategy()));
}
BENCHMARK(BM_ReadContextStrategy);

void BM_ComputeWatermarkBudget(benchmark::State& state) {
  const auto strategy = vq::read_context_strategy(full_strategy());
  std::uint32_t window = 100000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vq::compute_watermark_budget(strategy, window));
    window = window == 100000 ? 200000 : 100000;
  }
}
BENCHMARK(BM_ComputeWatermarkBudget);

}  // namespace
