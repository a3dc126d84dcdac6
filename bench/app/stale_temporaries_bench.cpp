// The start-up sweep of stale temporaries over an attachment store of N attachments (each with
// its metadata file, so 2N entries) where nothing is stale: what every start pays for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/stale_temporaries.hpp"

namespace {

void BM_StaleTemporarySweep(benchmark::State& state) {
  char tmpl[] = "/tmp/vq-sweep-bench-XXXXXX";
  const std::filesystem::path data = ::mkdtemp(tmpl);
  const auto attachments = data / "attachments";
  std::filesystem::create_directories(attachments);
  for (long i = 0; i < state.range(0); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "att_%016lx", i);
    std::ofstream(attachments / id) << "x";
    std::ofstream(attachments / ("." + std::string(id) + ".json")) << "{}";
  }
  for (auto _ : state) benchmark::DoNotOptimize(vq::app::remove_stale_temporaries(data));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_StaleTemporarySweep)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
