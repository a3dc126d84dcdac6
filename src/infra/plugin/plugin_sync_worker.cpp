#include "infra/plugin/plugin_sync_worker.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "common/error.hpp"

namespace vq::plugin {

namespace {

struct SyncRuntime {
  std::shared_ptr<rt::Runtime> runtime;
  std::string failure;
};

// Built once; a failure stays recorded for the life of the process.
const SyncRuntime& plugin_sync_runtime() {
  static const SyncRuntime cell = [] {
    SyncRuntime built;
    try {
      rt::RuntimeOptions options;
      options.worker_threads = 2;
      options.thread_name = "velquine-plugin-sync";
      built.runtime = rt::Runtime::create(options);
    } catch (const std::exception& e) {
      built.failure = e.what();
    }
    return built;
  }();
  return cell;
}

}  // namespace

extension::PluginInvokeOutput run_plugin_call_blocking(
    std::function<rt::Task<extension::PluginInvokeOutput>()> make_call) {
  const SyncRuntime& sync = plugin_sync_runtime();
  if (!sync.runtime) throw Error("failed to build plugin sync runtime: " + sync.failure);
  // The wait happens on a thread of its own: the caller may be a worker of a runtime, which
  // must not host a blocking wait on another runtime's task from inside itself.
  std::optional<extension::PluginInvokeOutput> output;
  std::exception_ptr failure;
  std::thread waiter([&] {
    try {
      output = sync.runtime->block_on(make_call());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  waiter.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*output);
}

}  // namespace vq::plugin
