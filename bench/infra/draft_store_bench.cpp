#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "common/runtime/runtime.hpp"
#include "infra/draft_store/draft_store.hpp"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("vq-draft-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A text delta on a draft kept in memory only: the cost the turn pays per streamed token.
void BM_DraftAppendTextInMemory(benchmark::State& state) {
  vq::session::SqliteDraftStore store(std::nullopt, std::nullopt);
  store.begin_turn("ses-1", "turn-1", std::nullopt);
  std::size_t n = 0;
  for (auto _ : state) {
    store.append_text("ses-1", "turn-1", "token ");
    if (++n % 4096 == 0) store.begin_turn("ses-1", "turn-1", std::nullopt);  // keep the draft small
  }
}
BENCHMARK(BM_DraftAppendTextInMemory);

// A text delta written straight to SQLite (no writer task): what the throttle saves.
void BM_DraftAppendTextDirectWrite(benchmark::State& state) {
  TempDir dir;
  vq::session::SqliteDraftStore store(dir.path.string(), vq::session::SessionDbLocation{dir.path.string(), std::nullopt});
  store.begin_turn("ses-1", "turn-1", std::string("agt_bench"));
  std::size_t n = 0;
  for (auto _ : state) {
    store.append_text("ses-1", "turn-1", "token ");
    if (++n % 4096 == 0) store.begin_turn("ses-1", "turn-1", std::string("agt_bench"));
  }
}
BENCHMARK(BM_DraftAppendTextDirectWrite)->Unit(benchmark::kMicrosecond);

// A text delta with the writer task running: at most one write per 250 ms reaches SQLite.
void BM_DraftAppendTextWithWriter(benchmark::State& state) {
  auto runtime = vq::rt::Runtime::create({.worker_threads = 2});
  TempDir dir;
  auto store = std::make_shared<vq::session::SqliteDraftStore>(
      dir.path.string(), vq::session::SessionDbLocation{dir.path.string(), std::nullopt});
  store->begin_turn("ses-1", "turn-1", std::string("agt_bench"));
  std::size_t n = 0;
  for (auto _ : state) {
    store->append_text("ses-1", "turn-1", "token ");
    if (++n % 4096 == 0) store->begin_turn("ses-1", "turn-1", std::string("agt_bench"));
  }
  store->flush();
}
BENCHMARK(BM_DraftAppendTextWithWriter);

// The interrupted message of a draft with N tool calls and some text.
void BM_DraftInterruptedMessage(benchmark::State& state) {
  vq::session::SqliteDraftStore store(std::nullopt, std::nullopt);
  store.begin_turn("ses-1", "turn-1", std::nullopt);
  for (int i = 0; i < state.range(0); ++i) {
    const std::string id = "call-" + std::to_string(i);
    store.append_text("ses-1", "turn-1", std::string(200, 'x'));
    store.record_tool_call("ses-1", "turn-1", id, "read", {{"path", "src/file.cpp"}});
    store.complete_tool_call("ses-1", "turn-1", id, "read", true, std::nullopt, std::string(4000, 'y'));
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.interrupted_message("ses-1", {}));
}
BENCHMARK(BM_DraftInterruptedMessage)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
