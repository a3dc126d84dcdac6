#pragma once
// Runs channel connector components on the WebAssembly runtime (the plugin host crate's
// channel linker). Built once at start-up on the daemon's runtime, whose workers carry the
// connectors' HTTP exchanges.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "infra/channel/channel_supervisor.hpp"

struct vq_channel_runtime;

namespace vq::plugin {
class PluginHttpClients;
}

namespace vq::channel {

class WasmChannelRunner final : public ChannelRunner {
 public:
  // The runner, or the failure text ("failed to initialize wasm channel runtime: …"). Call
  // on a thread of the daemon's runtime.
  static std::variant<std::shared_ptr<WasmChannelRunner>, std::string> build();
  ~WasmChannelRunner() override;

  std::optional<std::string> run(const ChannelRun& run) override;

  // How long a connector may take to return from `run` once told to stop before its run is
  // ended by force.
  std::chrono::milliseconds stop_grace{10000};

 private:
  WasmChannelRunner() = default;
  vq_channel_runtime* runtime_ = nullptr;
  std::shared_ptr<plugin::PluginHttpClients> clients_;
  std::weak_ptr<rt::Runtime> io_runtime_;
};

}  // namespace vq::channel
