#include "infra/channel/channel_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/json/node.hpp"
#include "common/log/log.hpp"
#include "domain/event/event_bus.hpp"

namespace vq::channel {

void ChannelInbox::push(std::string name, std::string payload) {
  std::lock_guard lock(mu_);
  items_.emplace_back(std::move(name), std::move(payload));
}

std::optional<std::pair<std::string, std::string>> ChannelInbox::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto front = std::move(items_.front());
  items_.pop_front();
  return front;
}

std::size_t ChannelInbox::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

ChannelHostState::ChannelHostState(std::string module, std::shared_ptr<const EventBus> events,
                                   std::shared_ptr<ChannelInbox> inbox, std::set<std::string> emit_events,
                                   extension::NetworkPermissions network, StopSignal stop,
                                   ChannelPublisher publisher)
    : module_(std::move(module)),
      events_(std::move(events)),
      inbox_(std::move(inbox)),
      emit_events_(std::move(emit_events)),
      network_(std::move(network)),
      stop_(std::move(stop)),
      publisher_(std::move(publisher)) {}

bool ChannelHostState::may_emit(std::string_view name) const {
  if (emit_events_.contains(std::string(name))) return true;
  if (publisher_.extension_id.empty()) return false;
  if (team::package_builtin_inbound_topic(publisher_.extension_id) == name) return true;
  // A configured topic is honoured only as inbound traffic, the one kind the team routing
  // reads: a scope naming a daemon event gives its connector no way to forge it.
  if (!publisher_.team_connectors || !is_inbound_event(name)) return false;
  // Asked only for a name the package does not own by itself, and answered by a listing that
  // reads again only the team databases changed since its last read: a topic configured a
  // moment ago is honoured, one removed is refused, and the guest's thread waits on SQLite
  // only after a change, not for every message.
  std::vector<team::TeamConnector> connectors;
  try {
    connectors = publisher_.team_connectors();
  } catch (const std::exception& e) {
    log::warn("velquined_infra::channel_runtime", "failed to list team connectors for a channel event",
              {{"module", module_}, {"error", e.what()}});
    return false;
  }
  return std::any_of(connectors.begin(), connectors.end(), [&](const team::TeamConnector& c) {
    return c.runs_on(publisher_.extension_id) && team::configured_inbound_topic(c) == name;
  });
}

void ChannelHostState::emit(std::string_view name, std::string_view payload) const {
  if (!may_emit(name)) {
    log::warn("velquined_infra::channel_runtime", "channel emitted an undeclared event; dropped",
              {{"module", module_}, {"event", name}});
    return;
  }
  // The daemon's own reader: what it refuses (a number out of range, nesting past its limit)
  // is published as the text it was, not as a value another reader made of it.
  nlohmann::json value;
  try {
    value = json::parse_value(payload);
  } catch (const std::exception&) {
    value = std::string(payload);
  }
  if (events_) events_->publish_control(new_daemon_event(name, value));
}

void ChannelHostState::log(std::string_view level, std::string_view message) const {
  constexpr std::string_view target = "velquined::channel";
  if (level == "error") {
    log::error(target, "channel log", {{"message", message}});
  } else if (level == "warn") {
    log::warn(target, "channel log", {{"message", message}});
  } else {
    log::info(target, "channel log", {{"message", message}});
  }
  // The connector's text stays on its one line, control characters escaped (a NUL included).
  std::string line;
  line.reserve(level.size() + message.size() + 12);
  line.append("[channel:").append(log::escape_controls(level)).append("] ").append(log::escape_controls(message));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::variant<extension::ParsedUrl, std::string> ChannelHostState::judge_network(std::string_view url) const {
  if (auto target = extension::network_allowed_target(network_, url)) return std::move(*target);
  return "[PERMISSION_DENIED] network access to " + std::string(url) + " is not declared in manifest";
}

std::optional<std::string> ChannelHostState::check_network(std::string_view url) const {
  auto judged = judge_network(url);
  if (auto* refused = std::get_if<std::string>(&judged)) return std::move(*refused);
  return std::nullopt;
}

std::uint64_t channel_now_ms() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vq::channel
