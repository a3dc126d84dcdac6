// Events per second through a driver model: a stand-in inference tool streams N content
// frames and a finish; the model decodes each and hands it to the consumer.
#include <benchmark/benchmark.h>

#include "biz/model/driver_model.hpp"

namespace {

using namespace vq;

class FramesTool final : public ToolExecutor {
 public:
  explicit FramesTool(std::size_t count) : count_(count) {}
  rt::Task<ToolOutput> execute_once(std::string, nlohmann::json) override { co_return ToolOutput{}; }
  rt::Task<ToolStream> execute_streaming(std::string, nlohmann::json) override {
    auto [sender, receiver] = rt::mpsc::unbounded_channel<ToolStreamItem>();
    for (std::size_t i = 0; i < count_; ++i)
      sender.send(ToolStreamItem::frame(R"({"type":"content","data":"a short piece of answer text"})"));
    sender.send(ToolStreamItem::frame(R"({"type":"finish","data":"stop"})"));
    co_return std::move(receiver);
  }

 private:
  std::size_t count_;
};

rt::Task<std::size_t> drain(std::shared_ptr<model::DriverModel> model) {
  ModelResult<ModelStream> started = co_await model->start(ModelRequest{});
  if (!started.ok()) co_return 0;
  std::size_t events = 0;
  while (auto item = co_await started.value().next()) events += std::holds_alternative<ModelEvent>(*item) ? 1 : 0;
  co_return events;
}

void BM_DriverModelEvents(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  extension::ProviderDriverSpec spec;
  spec.id = "bench";
  spec.driver_key = "bench";
  spec.infer_tool = "bench_infer";
  auto executor = std::make_shared<provider::ExtensionDriverExecutor>(std::make_shared<FramesTool>(count),
                                                                      std::vector<provider::InstalledDriver>{});
  model::DriverModelSetup setup{"bench",
                                {{"name", "bench"}, {"apiKey", "sk-bench-0000"}},
                                {"bench", "m", "openai-chat", std::nullopt, std::nullopt},
                                spec,
                                executor,
                                nullptr};
  auto model = std::make_shared<model::DriverModel>(std::move(setup));
  std::size_t total = 0;
  for (auto _ : state) total += runtime->block_on(drain(model));
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
// Wall time: the work runs on the runtime's workers, not on the benchmark thread.
BENCHMARK(BM_DriverModelEvents)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace
