// Compacting a tool call's long evidence to its skill references: n distinct references against
// one reference repeated n times. Each reference is looked up in a set beside the ordered list,
// so the two cost about the same; a scan of the list per reference made the distinct case grow
// with n² (80,000 references took 19.6 s of CPU on the recorder thread).
//
// Figures of one run (2-core machine, CPU time): the loop alone at -O2, before (a scan per reference)
// and after (a set beside the list):
//   20,000 distinct: 0.459 s → 0.003 s;  40,000: 2.341 s → 0.004 s;  80,000: 11.380 s → 0.010 s;
//   200,000 distinct: (not run before) → 0.053 s, against 0.003 s for one reference repeated 200,000 times.
// Through the daemon's own function in the Debug + ASan test build, 200,000 distinct references each
// named twice compact in 1.1 s (tests/infra/analytics_store, ManyDistinctReferencesCompactInOrder).
#include <benchmark/benchmark.h>

#include <string>

#include "infra/analytics_store/analytics_records.hpp"

namespace {

std::string evidence(std::int64_t n, bool distinct) {
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) out += "skill://s" + std::to_string(distinct ? i : 0) + " ";
  return out;
}

void BM_CompactReferences(benchmark::State& state) {
  const std::string text = evidence(state.range(0), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vq::analytics::compact_tool_evidence("shell", text));
}
// {references, distinct}
BENCHMARK(BM_CompactReferences)
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
