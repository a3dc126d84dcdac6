#pragma once
// What a running channel connector reaches through its host interface, apart from the
// network: publishing events, taking the events queued for it, learning that it is being
// stopped, the clock and the log. One state per start of a channel.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/extension/network_permissions.hpp"
#include "domain/team/automation.hpp"
#include "infra/channel/stop_signal.hpp"

namespace vq {
class EventBus;
}

namespace vq::channel {

// Events queued for one channel: (name, compact payload JSON). Shared by the control loop,
// which appends, and every run of the channel, which takes from the front.
class ChannelInbox {
 public:
  void push(std::string name, std::string payload);
  std::optional<std::pair<std::string, std::string>> pop();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> items_;
};

// The daemon's team connectors (may throw); empty where the daemon has none to offer.
using TeamConnectorListing = std::function<std::vector<team::TeamConnector>()>;

// Whose inbound traffic a channel brings in, besides the names its extension declares: its
// package (the extension id) and the team connectors that may run on it.
struct ChannelPublisher {
  std::string extension_id;
  TeamConnectorListing team_connectors;
};

class ChannelHostState {
 public:
  ChannelHostState(std::string module, std::shared_ptr<const EventBus> events, std::shared_ptr<ChannelInbox> inbox,
                   std::set<std::string> emit_events, extension::NetworkPermissions network, StopSignal stop,
                   ChannelPublisher publisher = {});

  // Publishes the event on the bus's control channel when the name is the channel's own: one
  // its extension declares, the fixed inbound topic of the built-in plugin its package is, or
  // the configured inbound topic of a team connector of its package. Any other name is dropped
  // with a warning, so a connector cannot pose as another connector or as the daemon. A payload
  // that is not JSON is published as a JSON string.
  void emit(std::string_view name, std::string_view payload) const;
  std::optional<std::pair<std::string, std::string>> recv() const { return inbox_->pop(); }
  bool cancelled() const noexcept { return stop_.fired(); }
  const StopSignal& stop() const noexcept { return stop_; }
  // "error" and "warn" (exact) map to their levels, anything else to information; the line
  // "[channel:<level>] <message>" also goes to standard error.
  void log(std::string_view level, std::string_view message) const;
  // The URL as judged when it is allowed (connect from it), else the refusal text.
  std::variant<extension::ParsedUrl, std::string> judge_network(std::string_view url) const;
  // None when the URL is allowed, else the refusal text.
  std::optional<std::string> check_network(std::string_view url) const;
  const std::string& module() const noexcept { return module_; }
  const extension::NetworkPermissions& network() const noexcept { return network_; }

 private:
  bool may_emit(std::string_view name) const;

  std::string module_;
  std::shared_ptr<const EventBus> events_;
  std::shared_ptr<ChannelInbox> inbox_;
  std::set<std::string> emit_events_;
  extension::NetworkPermissions network_;
  StopSignal stop_;
  ChannelPublisher publisher_;
};

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t channel_now_ms() noexcept;

}  // namespace vq::channel
