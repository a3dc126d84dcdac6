// The plugin runtime's costs: a component's first call (compilation included) against a call
// of a cached component, and frames streamed through invoke-stream.
// Goals: a cached call within 1 ms; at least 100,000 frames per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "domain/extension/plugin_runtime.hpp"
#include "infra/plugin/wasm_plugin_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using vq::extension::PluginInvocation;

// The echo guest of tests/fixtures, found from the executable's folder upwards.
fs::path echo_guest() {
  const fs::path rel = "tests/fixtures/plugins/echo.wasm";
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / rel)) return dir / rel;
    if (dir == dir.root_path()) break;
  }
  return rel;
}

struct Env {
  std::shared_ptr<vq::rt::Runtime> rt = vq::rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<vq::plugin::WasmPluginRuntime> plugins = vq::plugin::WasmPluginRuntime::build();
  fs::path guest = echo_guest();
  fs::path scratch = fs::temp_directory_path() / ("vq-plugin-bench-" + std::to_string(::getpid()));
  Env() { fs::create_directories(scratch); }
  ~Env() { fs::remove_all(scratch); }

  void invoke(const fs::path& path, std::string input) {
    PluginInvocation invocation;
    invocation.wasm_path = path;
    invocation.input = std::move(input);
    benchmark::DoNotOptimize(rt->block_on(plugins->invoke_plugin(std::move(invocation))));
  }
};

Env& env() {
  static Env e;
  return e;
}

// A new path each time, so the runtime compiles the component before calling it.
void BM_FirstCall(benchmark::State& state) {
  static std::atomic<int> n{0};
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = env().scratch / ("echo-" + std::to_string(n++) + ".wasm");
    fs::copy_file(env().guest, copy);
    state.ResumeTiming();
    env().invoke(copy, "{}");
  }
}
BENCHMARK(BM_FirstCall)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_CachedCall(benchmark::State& state) {
  env().invoke(env().guest, "{}");
  for (auto _ : state) env().invoke(env().guest, "{}");
}
BENCHMARK(BM_CachedCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StreamFrames(benchmark::State& state) {
  const auto frames = state.range(0);
  env().invoke(env().guest, "{}");
  for (auto _ : state) {
    PluginInvocation invocation;
    invocation.wasm_path = env().guest;
    invocation.input = "{\"count\":" + std::to_string(frames) + "}";
    auto read_all = [](std::shared_ptr<vq::plugin::WasmPluginRuntime> plugins,
                       PluginInvocation call) -> vq::rt::Task<std::int64_t> {
      auto stream = co_await plugins->invoke_plugin_stream(std::move(call));
      std::int64_t n = 0;
      while (co_await stream->next()) ++n;
      co_return n;
    };
    const std::int64_t read = env().rt->block_on(read_all(env().plugins, std::move(invocation)));
    if (read != frames) state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_StreamFrames)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
