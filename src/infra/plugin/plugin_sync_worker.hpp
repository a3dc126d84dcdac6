#pragma once
// Lets synchronous code wait for a plugin call from any thread (outside every runtime, on a
// blocking-pool thread, or on a worker of the daemon's runtime) without nesting runtimes.
#include <functional>

#include "common/runtime/runtime.hpp"
#include "domain/extension/plugin_runtime.hpp"

namespace vq::plugin {

// Runs the call to completion on the process-wide plugin sync runtime (two worker threads
// named "velquine-plugin-sync", built on first use) and answers its outcome; the call's own
// failure is rethrown unchanged. When that runtime could not be built, every call throws
// vq::Error("failed to build plugin sync runtime: ...") without a new attempt.
extension::PluginInvokeOutput run_plugin_call_blocking(
    std::function<rt::Task<extension::PluginInvokeOutput>()> make_call);

}  // namespace vq::plugin
