#pragma once
// Start-up of the channel connectors: their configuration folders and definitions always,
// their supervisors and control loop in server mode when a channel runner exists. The runner's
// WebAssembly runtime is built only when some connector is to run.
#include <filesystem>
#include <memory>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq {
class EventBus;
}
namespace vq::channel {
class ChannelRunner;
}

namespace vq::app {

// The WebAssembly runner of the connectors; none (logged) when its runtime cannot be built.
// Call on a thread of the daemon's runtime.
std::shared_ptr<channel::ChannelRunner> open_channel_runner();

void start_channel_connectors(const std::filesystem::path& data_dir, bool server_mode,
                              const std::shared_ptr<EventBus>& events, const rt::CancellationToken& shutdown,
                              std::vector<rt::JoinHandle<void>>& background_tasks);

}  // namespace vq::app
