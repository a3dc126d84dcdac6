#include "biz/team/orchestrator_ports.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/error.hpp"

namespace vq::team {
namespace {

// A process-wide cell written once at start-up, before any reader runs.
// A process-wide cell written once at start-up, before any reader runs. It does not own what it
// holds: the daemon's wiring does, so the service ends with the daemon, not at process exit.
template <class T>
struct Slot {
  std::atomic<bool> taken{false};
  std::mutex mutex;
  std::weak_ptr<T> value;
  void set(const std::shared_ptr<T>& v, const char* twice) {
    if (taken.exchange(true)) {
      std::fprintf(stderr, "%s\n", twice);
      std::abort();
    }
    std::lock_guard lock(mutex);
    value = v;
  }
  std::shared_ptr<T> get() noexcept {
    std::lock_guard lock(mutex);
    return value.lock();
  }
  std::shared_ptr<T> require(const char* empty) {
    auto v = get();
    if (!v) throw Error(empty);
    return v;
  }
};

Slot<TopicSpawner>& spawner_slot() {
  static Slot<TopicSpawner> slot;
  return slot;
}
Slot<ConnectorStreamPort>& stream_slot() {
  static Slot<ConnectorStreamPort> slot;
  return slot;
}
Slot<ScheduleTriggerPort>& trigger_slot() {
  static Slot<ScheduleTriggerPort> slot;
  return slot;
}

}  // namespace

std::optional<MailKind> parse_mail_kind(std::string_view text) {
  if (text == "request") return MailKind::Request;
  if (text == "reply") return MailKind::Reply;
  if (text == "notice") return MailKind::Notice;
  return std::nullopt;
}

std::string_view to_string(MailKind kind) noexcept {
  switch (kind) {
    case MailKind::Reply: return "reply";
    case MailKind::Notice: return "notice";
    case MailKind::Request: break;
  }
  return "request";
}

void set_topic_spawner(std::shared_ptr<TopicSpawner> spawner) {
  spawner_slot().set(spawner, "topic spawner slot was already set");
}
void set_connector_stream_port(std::shared_ptr<ConnectorStreamPort> port) {
  stream_slot().set(port, "connector stream slot was already set");
}
void set_schedule_trigger_port(std::shared_ptr<ScheduleTriggerPort> port) {
  trigger_slot().set(port, "schedule trigger slot was already set");
}

std::shared_ptr<TopicSpawner> topic_spawner() noexcept { return spawner_slot().get(); }
std::shared_ptr<ConnectorStreamPort> connector_stream_port() noexcept { return stream_slot().get(); }
std::shared_ptr<ScheduleTriggerPort> schedule_trigger_port() noexcept { return trigger_slot().get(); }

std::shared_ptr<TopicSpawner> require_topic_spawner() {
  return spawner_slot().require("[UNAVAILABLE] topic spawner is not initialized");
}
std::shared_ptr<ConnectorStreamPort> require_connector_stream_port() {
  return stream_slot().require("[UNAVAILABLE] connector stream port is not initialized");
}
std::shared_ptr<ScheduleTriggerPort> require_schedule_trigger_port() {
  return trigger_slot().require("[UNAVAILABLE] schedule trigger port is not initialized");
}

}  // namespace vq::team
