#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"

namespace {

// A debug event under the default "info" filter: the cost every disabled call site pays.
void BM_DisabledEvent(benchmark::State& state) {
  vq::log::set_filter(vq::log::Filter(vq::log::Level::info));
  const std::string session = "ses-0123456789abcdef";
  for (auto _ : state)
    vq::log::debug("velquined_biz::chat_runtime::turn", "step finished", {{"session_id", session}, {"step", 3}});
  vq::log::set_filter(vq::log::Filter(vq::log::Level::off));
}
BENCHMARK(BM_DisabledEvent);

// The same with per-target directives present, which takes the slower prefix scan.
void BM_DisabledEventWithTargets(benchmark::State& state) {
  vq::log::set_filter(*vq::log::Filter::parse("info,velquined_infra=debug,velquined_open::http=trace"));
  for (auto _ : state) vq::log::debug("velquined_biz::chat_runtime::turn", "step finished", {{"step", 3}});
  vq::log::set_filter(vq::log::Filter(vq::log::Level::off));
}
BENCHMARK(BM_DisabledEventWithTargets);

void BM_FormatEvent(benchmark::State& state) {
  const std::string session = "ses-0123456789abcdef";
  for (auto _ : state)
    benchmark::DoNotOptimize(vq::log::format_event(
        "velquined_biz::chat_runtime::turn", "turn completed",
        {{"session_id", session}, {"turn_id", "turn_42"}, {"error", "model said: \"no\""}, {"steps", 7}}));
}
BENCHMARK(BM_FormatEvent);

// An enabled event through both outputs (console to /dev/null, daily file in a temp folder).
void BM_EnabledEventToOutputs(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("vq-log-bench-" + vq::short_hex(12));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  vq::log::install_logging({dir, std::string("info"), true, devnull, {}, {}});
  for (auto _ : state)
    vq::log::info("velquined_biz::chat_runtime::turn", "turn completed", {{"session_id", "ses-1"}, {"steps", 7}});
  vq::log::set_filter(vq::log::Filter(vq::log::Level::off));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnabledEventToOutputs);

}  // namespace
