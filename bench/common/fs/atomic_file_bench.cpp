// Cost of one durable settings write (temporary, fsync, rename, folder fsync) by size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fs/atomic_file.hpp"

namespace {

struct Scratch {
  Scratch() {
    path = std::filesystem::temp_directory_path() / ("vq-bench-atomic-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void BM_AtomicWriteSettings(benchmark::State& state) {
  Scratch dir;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto target = dir.path / "core" / "models.json";
  for (auto _ : state) vq::atomic_write_file(target, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AtomicWriteSettings)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_AtomicWriteStorage(benchmark::State& state) {
  Scratch dir;
  const std::string bytes(1 << 10, 'x');
  const auto target = dir.path / "plugin" / "plugin.json";
  for (auto _ : state) vq::atomic_write_file(target, bytes, vq::AtomicWriteOptions::storage());
}
BENCHMARK(BM_AtomicWriteStorage)->Unit(benchmark::kMicrosecond);

}  // namespace
