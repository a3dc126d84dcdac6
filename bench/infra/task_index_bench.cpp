// Listing tasks through the store's index: 10,000 task folders, newest first. "Warm" is a
// listing with the index built and the tasks folder unchanged (one metadata call, no scan);
// "after write" patches the index with one record first; "cold" scans every task.json.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"

namespace {

namespace stdfs = std::filesystem;
using vq::tasks::TaskRecord;
using vq::tasks::TaskStore;

constexpr int kTasks = 10'000;

TaskRecord record(int i) {
  TaskRecord r;
  r.task_id = "task-" + std::to_string(1'700'000'000'000 + i) + "-" + std::to_string(i);
  r.space_id = "space";
  r.tool_id = "@velquine.core:shell";
  r.executor_id = "shell";
  r.status = vq::tasks::TaskStatus::completed;
  r.input = {{"command", "echo " + std::to_string(i)}};
  r.created_at_unix_ms = r.updated_at_unix_ms = 1'700'000'000'000 + i;
  r.result = vq::tasks::TaskResult{"output of " + std::to_string(i), {}};
  r.output = vq::tasks::build_text_preview("output of " + std::to_string(i));
  return r;
}

const stdfs::path& data_dir() {
  static const stdfs::path dir = [] {
    const stdfs::path d = stdfs::temp_directory_path() / "vq-task-index-bench";
    stdfs::remove_all(d);
    TaskStore store(d);
    for (int i = 0; i < kTasks; ++i) store.write(vq::tasks::task_record_path(d, record(i).task_id), record(i));
    return d;
  }();
  return dir;
}

void BM_ListWarm(benchmark::State& state) {
  TaskStore store(data_dir());
  store.list();
  for (auto _ : state) benchmark::DoNotOptimize(store.list());
  state.counters["scans"] = static_cast<double>(store.scan_count());
}
BENCHMARK(BM_ListWarm)->Unit(benchmark::kMillisecond);

void BM_ListAfterWrite(benchmark::State& state) {
  TaskStore store(data_dir());
  store.list();
  TaskRecord r = record(0);
  for (auto _ : state) {
    ++r.updated_at_unix_ms;
    store.write(vq::tasks::task_record_path(data_dir(), r.task_id), r);
    benchmark::DoNotOptimize(store.list());
  }
  state.counters["scans"] = static_cast<double>(store.scan_count());
}
BENCHMARK(BM_ListAfterWrite)->Unit(benchmark::kMillisecond);

void BM_ListCold(benchmark::State& state) {
  for (auto _ : state) {
    TaskStore store(data_dir());
    benchmark::DoNotOptimize(store.list());
  }
}
BENCHMARK(BM_ListCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
