#include <algorithm>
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
  // Every name the daemon publishes on its bus, sorted; kept beside the tool that must not forge them.
  static constexpr std::array<std::string_view, 45> kDaemonEvents = {
      "agent.profile.updated",
      "browser.attention",
      "browser.frame",
      "browser.relay_updated",
      "browser.session",
      "chat_stream_done",
      "chat_stream_error",
      "chat_stream_start",
      "chat_stream_stopped",
      "connected",
      "connector.event",
      "goal.approval_updated",
      "model.catalog_invalidated",
      "plugin.renderer.updated",
      "project_changed",
      "queue_updated",
      "schedule.run",
      "session.compaction.completed",
      "session.compaction.failed",
      "session.compaction.started",
      "steer_pending",
      "steer_pending_cleared",
      "step_finished",
      "step_started",
      "task.completed",
      "task.result",
      "task.updated",
      "team.created",
      "team.deleted",
      "team.knowledge.updated",
      "team.member.updated",
      "team.session",
      "team.updated",
      "team_member_activity",
      "text_delta",
      "thought_delta",
      "tool_completed",
      "tool_executing",
      "tool_started",
      "turn_completed",
      "turn_failed",
      "turn_started",
      "turn_steered",
      "turn_suspended_for_approval",
      "usage"};
  static_assert(std::is_sorted(kDaemonEvents.begin(), kDaemonEvents.end()));
  return std::binary_search(kDaemonEvents.begin(), kDaemonEvents.end(), topic);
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
