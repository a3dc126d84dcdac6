#pragma once
// Keeps every channel connector running: one supervisor thread per channel starts its run on
// a worker thread, restarts it when the channel's configuration folder changes, and restarts
// a run that failed (a trap, an error, a crash of the component) after a growing pause, so a
// broken connector neither stops for good nor spins. One control loop on the daemon's runtime
// puts the daemon events each channel subscribed to into its inbox.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "domain/extension/network_permissions.hpp"
#include "infra/channel/channel_discovery.hpp"
#include "infra/channel/channel_host.hpp"
#include "infra/channel/stop_signal.hpp"

namespace vq {
class EventBus;
}

namespace vq::channel {

// The inputs of one run of a channel component.
struct ChannelRun {
  std::string module;
  std::string config_json;
  std::filesystem::path config_dir;
  std::shared_ptr<ChannelHostState> host;
};

// Runs a channel component until its `run` returns; blocks the calling thread. Returns none
// on success, else the failure text. Must not throw; a throw counts as a failure.
class ChannelRunner {
 public:
  virtual ~ChannelRunner() = default;
  virtual std::optional<std::string> run(const ChannelRun& run) = 0;
};

struct ConfigEntry {
  std::string name;
  unsigned __int128 modified_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const ConfigEntry&) const = default;
};
using ConfigSnapshot = std::vector<ConfigEntry>;

// The folder's direct entries (symbolic links not followed) without "known-chats.json" and
// names ending in ".tmp", sorted by name, time, size; empty when it cannot be listed.
ConfigSnapshot config_snapshot(const std::filesystem::path& folder);

struct SupervisorTiming {
  std::chrono::milliseconds poll{500};           // configuration folder check
  std::chrono::milliseconds restart_pause{500};  // between a stopped run and the next
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{60000};
  // A run that lasted this long before failing restarts after the initial pause again.
  std::chrono::milliseconds healthy_run{60000};
};

struct SupervisorInputs {
  ChannelDefinition definition;
  std::shared_ptr<const EventBus> events;
  std::shared_ptr<ChannelInbox> inbox;
  std::shared_ptr<ChannelRunner> runner;
  StopSignal stop;
  SupervisorTiming timing;
  // Whose configured inbound topics the channel may publish too (see ChannelHostState::emit).
  TeamConnectorListing team_connectors = {};
};

// The body of a supervisor thread; returns once `stop` has fired and the current run ended.
void run_channel_supervisor(SupervisorInputs inputs);

struct ChannelRoute {
  std::shared_ptr<ChannelInbox> inbox;
  std::set<std::string> outbound_events;
};

// Reads the bus's control channel until `shutdown` fires or the bus closes, appending every
// event to the inboxes of the channels that subscribed to its name.
rt::Task<void> channel_control_loop(std::vector<ChannelRoute> routes, std::shared_ptr<const EventBus> bus,
                                    rt::CancellationToken shutdown);

// Starts one detached supervisor thread per definition (stop signals children of `stop`) and
// returns the control loop's routes, for the caller to spawn channel_control_loop with.
std::vector<ChannelRoute> start_channel_supervisors(const std::vector<ChannelDefinition>& definitions,
                                                    std::shared_ptr<const EventBus> events,
                                                    std::shared_ptr<ChannelRunner> runner, const StopSignal& stop,
                                                    TeamConnectorListing team_connectors, SupervisorTiming timing = {});

}  // namespace vq::channel
