#include "app/channel_connectors.hpp"

#include <cstdio>
#include <cstdlib>

#include "biz/extension/skill_sources.hpp"
#include "common/log/log.hpp"
#include "domain/event/event_bus.hpp"
#include "infra/channel/channel_discovery.hpp"
#include "infra/channel/channel_supervisor.hpp"
#include "infra/channel/wasm_channel_runner.hpp"
#include "infra/team_db/automation_store.hpp"

namespace vq::app {
namespace {

constexpr std::string_view kLogTarget = "velquined_infra::channel_supervisor";

// The supervisors are plain threads: they learn of the shutdown through their stop signal.
rt::Task<void> fire_on_shutdown(channel::StopSignal stop, rt::CancellationToken shutdown) {
  co_await shutdown.cancelled();
  stop.fire();
}

}  // namespace

std::shared_ptr<channel::ChannelRunner> open_channel_runner() {
  auto built = channel::WasmChannelRunner::build();
  if (auto* runner = std::get_if<std::shared_ptr<channel::WasmChannelRunner>>(&built)) return *runner;
  // Connectors are an add-on: the daemon serves without them rather than not at all.
  log::error(kLogTarget, "channel connectors disabled", {{"error", std::get<std::string>(built)}});
  return nullptr;
}

void start_channel_connectors(const std::filesystem::path& data_dir, bool server_mode,
                              const std::shared_ptr<EventBus>& events, const rt::CancellationToken& shutdown,
                              std::vector<rt::JoinHandle<void>>& background_tasks) {
  // The packages every other reader of installed extensions sees: a folder without a
  // manifest.json, or whose manifest does not validate, runs no connector and gets no
  // configuration folder.
  std::vector<channel::InstalledExtension> installed;
  try {
    for (auto& source : extension::list_skill_extensions(data_dir)) {
      installed.push_back({std::move(source.folder), std::move(source.manifest)});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[channel] failed to discover extensions: %s\n", log::escape_controls(e.what()).c_str());
    return;
  }
  const auto definitions =
      channel::discover_channels(data_dir, installed, channel::channel_environment([](const char* n) {
                                   return std::getenv(n);
                                 }));
  if (!server_mode || definitions.empty()) return;
  std::shared_ptr<channel::ChannelRunner> runner = open_channel_runner();
  if (!runner) {
    log::warn(kLogTarget, "no channel runtime; channel connectors not started",
              {{"channels", static_cast<std::uint64_t>(definitions.size())}});
    return;
  }
  const channel::StopSignal stop;
  // A store of its own: its kept listing serves the connectors' events alone.
  auto team_store = std::make_shared<team_db::TeamAutomationStore>(data_dir);
  auto routes = channel::start_channel_supervisors(definitions, events, std::move(runner), stop,
                                                   [team_store] { return team_store->list_all_connectors_kept(); });
  background_tasks.push_back(rt::spawn(fire_on_shutdown(stop, shutdown.child_token())));
  background_tasks.push_back(rt::spawn(channel::channel_control_loop(std::move(routes), events, shutdown.child_token())));
}

}  // namespace vq::app
