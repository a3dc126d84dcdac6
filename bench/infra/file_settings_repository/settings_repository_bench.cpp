// The settings repository's hot paths: listing providers (cached, with fresh use counts) and
// one journalled provider change (journal, change, commit: four durable writes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace {

struct Data {
  Data() {
    dir = std::filesystem::temp_directory_path() / ("vq-bench-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "plugin/datas/@velquine.core");
    nlohmann::json providers = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
      providers.push_back({{"name", std::string("p").append(std::to_string(i))},
                           {"key", "secret"},
                           {"accounts", {{{"id", "a"}, {"key", "k"}}, {{"id", "b"}, {"key", "k"}}}}});
    std::ofstream(dir / "plugin/datas/@velquine.core/config.json") << nlohmann::json{{"providers", providers}}.dump();
    repo = vq::open_settings_repository(dir);
    repo->record_account_usage("p3", "a");
  }
  ~Data() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<vq::FileSettingsRepository> repo;
};

void BM_ListProvidersCached(benchmark::State& state) {
  Data data;
  for (auto _ : state) benchmark::DoNotOptimize(data.repo->list_providers());
}
BENCHMARK(BM_ListProvidersCached)->Unit(benchmark::kMicrosecond);

void BM_ToggleProvider(benchmark::State& state) {
  Data data;
  bool enabled = false;
  for (auto _ : state) {
    data.repo->toggle_provider("p7", enabled);
    enabled = !enabled;
  }
}
BENCHMARK(BM_ToggleProvider)->Unit(benchmark::kMicrosecond);

}  // namespace
