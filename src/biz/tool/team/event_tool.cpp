#include <array>

#include "biz/tool/team/agent_tools.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/tool/tool_args.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {
constexpr std::string_view kEmit = "@velquine.core:event.emit";
}

bool is_reserved_event_topic(std::string_view topic) noexcept {
  // Prefixes of the names the daemon itself publishes; agent topics are dotted names of their
  // own ("agent.<id>.dm", "taskgraph.<id>.completed").
  static constexpr std::array<std::string_view, 14> kReserved = {
      "task.", "team.", "browser.", "connector.", "session.", "queue.", "approval.", "agent.profile.",
      "extension.", "provider.", "model.", "compaction.", "space.", "memory."};
  // Every daemon event without a dot ("turn_started", "tool_completed") is the daemon's.
  if (topic.find('.') == std::string_view::npos) return true;
  for (std::string_view r : kReserved)
    if (topic.starts_with(r)) return true;
  return false;
}

std::vector<ToolDefinition> EventToolFamily::definitions() const {
  json props{{"topic", {{"type", "string"}, {"description", "分级主题，如 agent.<id>.dm 或 taskgraph.<id>.completed"}}},
             {"payload", {{"type", "object"}, {"description", "结构化负载"}}},
             {"level", {{"type", "string"}, {"enum", {"info", "warning", "critical"}}}}};
  return {{std::string(kEmit), "向系统事件总线广播一条分级主题事件。topic 采用点号分级，如 taskgraph.<id>.node_ready。",
           object_schema(std::move(props), {"topic"})}};
}

rt::Task<ToolOutput> EventToolFamily::execute(std::string name, json arguments) const {
  if (name != kEmit) co_return unknown_family_tool("event", name);
  EventEmitDto dto;
  try {
    dto = read_event_emit_args(arguments);
  } catch (const std::exception& e) {
    co_return tool_output_error(std::string("[INVALID_ARGUMENT] invalid event arguments: ") + e.what(), json::object());
  }
  const std::string topic(trim(dto.topic));
  if (topic.empty()) co_return tool_output_error("[INVALID_ARGUMENT] topic must not be empty", json::object());
  if (is_reserved_event_topic(topic))
    co_return tool_output_error("[PERMISSION_DENIED] topic '" + topic + "' is reserved for the daemon's own events",
                                json{{"argument", "topic"}});
  json payload = dto.payload && !dto.payload->is_null() ? *dto.payload : json::object();
  if (dto.level) {
    const std::string level(trim(*dto.level));
    if (!level.empty() && payload.is_object()) payload["level"] = level;
  }
  if (events_) events_->publish(new_daemon_event(topic, payload));
  co_return ToolOutput{std::nullopt, json{{"emitted", true}, {"topic", topic}}, true};
}

}  // namespace vq::tool
