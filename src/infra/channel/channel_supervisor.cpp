#include "infra/channel/channel_supervisor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log/log.hpp"
#include "common/runtime/channel.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"

namespace vq::channel {
namespace {

constexpr std::string_view kLogTarget = "velquined_infra::channel_supervisor";

// What a worker thread leaves for its supervisor.
struct RunOutcome {
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point ended_at{};
};

std::optional<std::string> run_guarded(ChannelRunner& runner, const ChannelRun& run) {
  try {
    return runner.run(run);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("channel run failed");
  }
}

}  // namespace

ConfigSnapshot config_snapshot(const std::filesystem::path& folder) {
  ConfigSnapshot out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  // Stepped with an error code: a listing that fails part-way (an I/O error, a folder of a
  // process that is gone) ends the walk with what was read, instead of throwing out of the
  // supervisor's thread.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = utf8_lossy(entry.path().filename().native());
    if (name == "known-chats.json" || name.ends_with(".tmp")) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    ConfigEntry e;
    e.name = name;
    if (st.st_mtim.tv_sec >= 0) {
      e.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                      static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
    e.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const ConfigEntry& a, const ConfigEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.modified_ns != b.modified_ns) return a.modified_ns < b.modified_ns;
    return a.size < b.size;
  });
  return out;
}

void run_channel_supervisor(SupervisorInputs in) {
  const std::string module = utf8_lossy(in.definition.module_path.native());
  const auto& timing = in.timing;
  ConfigSnapshot snapshot = config_snapshot(in.definition.config_dir);
  auto backoff = timing.backoff_initial;
  for (;;) {
    const StopSignal run_stop = in.stop.child();
    auto outcome = std::make_shared<RunOutcome>();
    const auto started_at = std::chrono::steady_clock::now();
    ChannelRun run{module, in.definition.config_json, in.definition.config_dir,
                   std::make_shared<ChannelHostState>(module, in.events, in.inbox, in.definition.emit_events,
                                                      in.definition.network, run_stop,
                                                      ChannelPublisher{in.definition.extension_id, in.team_connectors})};
    std::thread worker([run = std::move(run), runner = in.runner, outcome] {
      const auto failure = run_guarded(*runner, run);
      if (failure) {
        log::warn(kLogTarget, "channel stopped", {{"module", run.module}, {"error", *failure}});
        // The connector's error text stays on its one line, control characters escaped.
        const std::string line = "[channel] " + log::escape_controls(run.module) + ": " + log::escape_controls(*failure) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      outcome->ended_at = std::chrono::steady_clock::now();
      outcome->failed.store(failure.has_value());
      outcome->done.store(true);
    });

    bool crashed = false;
    while (!in.stop.wait_for(timing.poll)) {
      ConfigSnapshot now = config_snapshot(in.definition.config_dir);
      if (now != snapshot) {
        snapshot = std::move(now);
        log::info(kLogTarget, "channel config changed, restarting", {{"module", module}});
        std::fprintf(stderr, "[channel] config changed, restarting %s\n", log::escape_controls(module).c_str());
        backoff = timing.backoff_initial;
        break;
      }
      // A run that failed comes back after its pause; one that ended well waits for a change.
      if (outcome->done.load() && outcome->failed.load() &&
          std::chrono::steady_clock::now() - outcome->ended_at >= backoff) {
        crashed = true;
        log::info(kLogTarget, "channel failed, restarting",
                  {{"module", module}, {"backoff_ms", static_cast<std::int64_t>(backoff.count())}});
        break;
      }
    }
    run_stop.fire();
    worker.join();
    if (in.stop.fired()) return;
    if (crashed) {
      const bool was_healthy = outcome->ended_at - started_at >= timing.healthy_run;
      backoff = was_healthy ? timing.backoff_initial : std::min(backoff * 2, timing.backoff_max);
    }
    if (in.stop.wait_for(timing.restart_pause)) return;
  }
}

rt::Task<void> channel_control_loop(std::vector<ChannelRoute> routes, std::shared_ptr<const EventBus> bus,
                                    rt::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto rx = bus->control_sender().subscribe();
  while (!shutdown.is_cancelled()) {
    // Wait for readiness, not the value, so a shutdown never swallows an event.
    auto readable = rx.readable();
    auto cancelled = shutdown.cancelled();
    co_await (std::move(readable) || std::move(cancelled));
    if (shutdown.is_cancelled()) break;
    auto got = rx.try_recv();
    if (!got) continue;
    if (auto* event = std::get_if<DaemonEvent>(&*got)) {
      for (const auto& route : routes) {
        if (route.outbound_events.contains(event->eventType)) route.inbox->push(event->eventType, event->payloadJson);
      }
    } else if (auto* lag = std::get_if<rt::broadcast::Lagged>(&*got)) {
      log::warn(kLogTarget, "channel supervisor control event receiver lagged",
                {{"missed", static_cast<std::uint64_t>(lag->missed)}});
      bus->lag_stats()->control_lagged_total.fetch_add(lag->missed);
    } else {
      break;
    }
  }
}

std::vector<ChannelRoute> start_channel_supervisors(const std::vector<ChannelDefinition>& definitions,
                                                    std::shared_ptr<const EventBus> events,
                                                    std::shared_ptr<ChannelRunner> runner, const StopSignal& stop,
                                                    TeamConnectorListing team_connectors, SupervisorTiming timing) {
  std::vector<ChannelRoute> routes;
  for (const auto& def : definitions) {
    auto inbox = std::make_shared<ChannelInbox>();
    routes.push_back({inbox, def.outbound_events});
    SupervisorInputs inputs{def, events, inbox, runner, stop.child(), timing, team_connectors};
    try {
      std::thread(run_channel_supervisor, std::move(inputs)).detach();
    } catch (const std::system_error& e) {
      log::warn(kLogTarget, "failed to start channel supervisor", {{"error", e.what()}});
    }
  }
  return routes;
}

}  // namespace vq::channel
