#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "infra/session_queue/session_queue.hpp"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("vq-queue-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

vq::session::QueueEnqueueRequest request(const std::string& session) {
  vq::session::QueueEnqueueRequest r;
  r.session_id = session;
  r.project_id = "agt_bench";
  r.content = "please also check the second file";
  return r;
}

// One queued input's whole life: enqueue, reserve for a turn, consume.
void BM_QueueEnqueueReserveConsume(benchmark::State& state) {
  TempDir dir;
  vq::session::SqliteSessionQueue queue({dir.path.string(), std::nullopt});
  const std::string session = "ses-bench";
  for (auto _ : state) {
    queue.enqueue(request(session));
    auto r = queue.reserve_next("agt_bench", session, "req");
    queue.consume(session, {r->first.queueItemId}, "turn");
  }
}
BENCHMARK(BM_QueueEnqueueReserveConsume)->Unit(benchmark::kMicrosecond);

// Reading a queue snapshot with N active items.
void BM_QueueGetSnapshot(benchmark::State& state) {
  TempDir dir;
  vq::session::SqliteSessionQueue queue({dir.path.string(), std::nullopt});
  const std::string session = "ses-bench";
  for (int i = 0; i < state.range(0); ++i) queue.enqueue(request(session));
  for (auto _ : state) benchmark::DoNotOptimize(queue.get_queue("agt_bench", session));
}
BENCHMARK(BM_QueueGetSnapshot)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
