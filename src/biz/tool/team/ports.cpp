#include "biz/tool/team/ports.hpp"

#include <mutex>

#include "common/error.hpp"

namespace vq::tool {

template <class Port>
void PortSlot<Port>::set(std::shared_ptr<Port> port) {
  std::shared_ptr<Port> empty;
  if (!port_.compare_exchange_strong(empty, std::move(port), std::memory_order_acq_rel))
    throw Error(name_ + " slot was already set");
}

template class PortSlot<TopicSpawner>;
template class PortSlot<ConnectorStreamPort>;
template class PortSlot<ScheduleTriggerPort>;

namespace {

template <class Port>
std::shared_ptr<Port> port_or_fail(const std::shared_ptr<PortSlot<Port>>& slot, const char* unavailable) {
  auto port = slot ? slot->get() : nullptr;
  if (!port) throw Error(unavailable);
  return port;
}

constexpr const char* kNoSpawner = "[UNAVAILABLE] topic spawner is not initialized";
constexpr const char* kNoStream = "[UNAVAILABLE] connector stream port is not initialized";
constexpr const char* kNoTrigger = "[UNAVAILABLE] schedule trigger port is not initialized";

class SpawnerAdapter final : public TopicSpawner {
 public:
  explicit SpawnerAdapter(std::shared_ptr<PortSlot<TopicSpawner>> slot) : slot_(std::move(slot)) {}
  rt::Task<nlohmann::json> spawn_topic(TopicSpawnRequest request) override {
    auto port = port_or_fail(slot_, kNoSpawner);
    co_return co_await port->spawn_topic(std::move(request));
  }
  rt::Task<nlohmann::json> list_sessions(std::optional<std::string> team_id,
                                         std::optional<std::string> agent_id) override {
    auto port = port_or_fail(slot_, kNoSpawner);
    co_return co_await port->list_sessions(std::move(team_id), std::move(agent_id));
  }
  rt::Task<nlohmann::json> read_session(std::optional<std::string> team_id, std::string session_id,
                                        std::uint32_t limit) override {
    auto port = port_or_fail(slot_, kNoSpawner);
    co_return co_await port->read_session(std::move(team_id), std::move(session_id), limit);
  }
  rt::Task<nlohmann::json> send_session_message(std::optional<std::string> team_id,
                                                std::optional<std::string> target_session_id,
                                                std::optional<std::string> target_agent_id, std::string message,
                                                std::string sender_agent_id) override {
    auto port = port_or_fail(slot_, kNoSpawner);
    co_return co_await port->send_session_message(std::move(team_id), std::move(target_session_id),
                                                  std::move(target_agent_id), std::move(message),
                                                  std::move(sender_agent_id));
  }
  rt::Task<nlohmann::json> send_mail(AgentMail mail) override {
    auto port = port_or_fail(slot_, kNoSpawner);
    co_return co_await port->send_mail(std::move(mail));
  }

 private:
  std::shared_ptr<PortSlot<TopicSpawner>> slot_;
};

class StreamAdapter final : public ConnectorStreamPort {
 public:
  explicit StreamAdapter(std::shared_ptr<PortSlot<ConnectorStreamPort>> slot) : slot_(std::move(slot)) {}
  rt::Task<nlohmann::json> attach(std::string team_id, std::string session_id, std::string agent_id,
                                  std::string connector_id, std::string target) override {
    auto port = port_or_fail(slot_, kNoStream);
    co_return co_await port->attach(std::move(team_id), std::move(session_id), std::move(agent_id),
                                    std::move(connector_id), std::move(target));
  }

 private:
  std::shared_ptr<PortSlot<ConnectorStreamPort>> slot_;
};

class TriggerAdapter final : public ScheduleTriggerPort {
 public:
  explicit TriggerAdapter(std::shared_ptr<PortSlot<ScheduleTriggerPort>> slot) : slot_(std::move(slot)) {}
  void validate(team::TeamSchedule& schedule) override { port_or_fail(slot_, kNoTrigger)->validate(schedule); }
  rt::Task<team::ScheduleRun> trigger(std::string team_id, std::string schedule_id) override {
    auto port = port_or_fail(slot_, kNoTrigger);
    co_return co_await port->trigger(std::move(team_id), std::move(schedule_id));
  }

 private:
  std::shared_ptr<PortSlot<ScheduleTriggerPort>> slot_;
};

}  // namespace

std::shared_ptr<TopicSpawner> topic_spawner_adapter(std::shared_ptr<PortSlot<TopicSpawner>> slot) {
  return std::make_shared<SpawnerAdapter>(std::move(slot));
}
std::shared_ptr<ConnectorStreamPort> connector_stream_adapter(std::shared_ptr<PortSlot<ConnectorStreamPort>> slot) {
  return std::make_shared<StreamAdapter>(std::move(slot));
}
std::shared_ptr<ScheduleTriggerPort> schedule_trigger_adapter(std::shared_ptr<PortSlot<ScheduleTriggerPort>> slot) {
  return std::make_shared<TriggerAdapter>(std::move(slot));
}

}  // namespace vq::tool
