#pragma once
// The WebAssembly component runtime for plugins: an engine with the component model's
// asynchronous features, a linker holding the WASI 0.3 host and `velquine:plugin/host@0.3.0`,
// the compiled-component cache and the two plugin HTTP clients. Guests run on the plugin
// host's own threads; each call builds and drops its own store. `log` and the HTTP host
// functions are served here, the HTTP exchanges on the daemon runtime that made the call.
#include <cstdint>
#include <memory>
#include <string>

#include "domain/extension/plugin_runtime.hpp"

struct vq_runtime;

namespace vq::plugin {

class PluginHttpClients;

// Target of the log events a plugin writes.
inline constexpr std::string_view kPluginLogTarget = "velquined::plugin";

class WasmPluginRuntime final : public extension::PluginRuntime {
 public:
  // Builds the engine, the linker and the HTTP clients. Throws vq::Error with the failure
  // ("failed to link wasi P3: ...", "failed to link plugin host imports: ...", ...).
  static std::shared_ptr<WasmPluginRuntime> build();
  ~WasmPluginRuntime() override;
  WasmPluginRuntime(const WasmPluginRuntime&) = delete;
  WasmPluginRuntime& operator=(const WasmPluginRuntime&) = delete;

  // Must be awaited on a thread of a daemon runtime: HTTP exchanges of the call run there.
  rt::Task<extension::PluginInvokeOutput> invoke_plugin(extension::PluginInvocation invocation) override;
  rt::Task<std::unique_ptr<extension::PluginFrameStream>> invoke_plugin_stream(
      extension::PluginInvocation invocation) override;

  // How many component files this runtime compiled so far.
  std::uint64_t compiled_components() const;
  // How many calls still hold a store: a stopped call lets go of its store soon after.
  std::uint64_t live_stores() const;
  // How many instances wait for the next call of their component: at most one per component,
  // made once a call of it ended, taken by one call only.
  std::uint64_t spare_instances() const;
  void release_prepared_instances() override;

  // "wasmtime <version>".
  static std::string component_runtime_version();

 private:
  WasmPluginRuntime(vq_runtime* handle, std::shared_ptr<PluginHttpClients> clients);
  vq_runtime* handle_;
  std::shared_ptr<PluginHttpClients> clients_;
};

// A plugin runtime that builds the WebAssembly runtime above on its first call: the engine, its
// linker and the threads that run guests cost start-up time and memory that a daemon whose
// plugins are never called need not pay. A failed build is kept: every call then fails with
// "failed to initialize wasmtime runtime: " and the build's error.
std::shared_ptr<extension::PluginRuntime> wasm_plugin_runtime_on_first_use();

}  // namespace vq::plugin
