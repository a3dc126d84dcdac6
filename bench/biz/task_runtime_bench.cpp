// Latency from a submission's call to the executor's start: the record is stored, announced
// and scheduled, the scheduler wakes and a worker moves the task to starting and calls start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "biz/tasks/task_runtime.hpp"
#include "biz/tasks/task_submitter.hpp"
#include "domain/tool/tool_limits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SignalExecutor final : public vq::tasks::TaskExecutor {
 public:
  std::string executor_id() const override { return "bench"; }
  std::vector<std::string> tool_ids() const override { return {"@bench:job"}; }
  vq::rt::Task<vq::tasks::TaskStep> start(vq::tasks::TaskRecord) override {
    {
      std::lock_guard lock(mu);
      started_at = Clock::now();
      started = true;
    }
    cv.notify_all();
    co_return vq::tasks::TaskCompleted{vq::tasks::TaskResult{"ok", {}}};
  }
  vq::rt::Task<vq::tasks::TaskStep> poll(vq::tasks::TaskRecord r) override { return start(std::move(r)); }
  vq::rt::Task<vq::tasks::TaskStep> on_deadline(vq::tasks::TaskRecord r) override { return start(std::move(r)); }
  vq::rt::Task<vq::tasks::TaskStep> resume(vq::tasks::TaskRecord r) override { return start(std::move(r)); }

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Clock::time_point started_at;
};

void BM_SubmitToWorkerStart(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "vq-task-runtime-bench";
  std::filesystem::remove_all(dir);
  auto rt = vq::rt::Runtime::create({.worker_threads = 4});
  auto exec = std::make_shared<SignalExecutor>();
  vq::tasks::TaskRuntimeOptions options;
  options.executors = {exec};
  auto runtime = vq::tasks::TaskRuntime::create(std::make_shared<vq::tasks::TaskStore>(dir), std::move(options));
  vq::rt::CancellationToken shutdown;
  auto spawn = [](std::shared_ptr<vq::tasks::TaskRuntime> r,
                  vq::rt::CancellationToken t) -> vq::rt::Task<vq::rt::JoinHandle<void>> {
    co_return vq::rt::spawn(vq::tasks::start_task_runtime(std::move(r), std::move(t)));
  };
  auto loop = rt->block_on(spawn(runtime, shutdown));
  vq::tasks::TaskToolSubmitter submitter(runtime, std::make_shared<vq::ToolLimits>());
  for (auto _ : state) {
    {
      std::lock_guard lock(exec->mu);
      exec->started = false;
    }
    const auto submitted = Clock::now();
    rt->block_on(submitter.submit({"@bench:job", "space", std::nullopt, nullptr}));
    std::unique_lock lock(exec->mu);
    exec->cv.wait(lock, [&] { return exec->started; });
    const auto latency = exec->started_at > submitted ? exec->started_at - submitted : Clock::duration::zero();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  shutdown.cancel();
  rt->block_on(loop.join());
  rt->shutdown();
}
BENCHMARK(BM_SubmitToWorkerStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
